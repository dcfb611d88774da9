"""Stands in for the host application's tarnwell.src.be.module_naming module."""

import os
import re

_INVALID = re.compile(r"[^\w\-]+")


def collect_module_tree_names(tree):
    names = set()
    stack = [tree]
    while stack:
        level = stack.pop()
        for name, node in level.items():
            names.add(name)
            children = node.get("children") if isinstance(node, dict) else None
            if isinstance(children, dict):
                stack.append(children)
    return names


def sanitize_module_name(name):
    # Module names become wiki file names: no separators, no "..", no NUL,
    # no leading dot, never empty.
    text = _INVALID.sub("_", str(name).replace("\x00", "")).strip("_").lower()
    text = text.lstrip(".")
    return text or "module"


def resolve_unique_name(name, parent_name, taken):
    if name not in taken:
        return name
    if parent_name:
        candidate = sanitize_module_name(f"{parent_name}_{name}")
        if candidate not in taken:
            return candidate
    n = 2
    while f"{name}_{n}" in taken:
        n += 1
    return f"{name}_{n}"


def resolve_module_doc_path(working_dir, module_name, module_tree):
    """Path of the page documenting ``module_name``, or None when there is none."""
    safe = module_name.replace("/", "_").replace("\\", "_").replace("\0", "")
    candidate = os.path.join(working_dir, safe + ".md")
    return candidate if os.path.isfile(candidate) else None
