"""Stands in for the host application's module `tarnwell.src.be.doc_layout`."""

import os
from urllib.parse import quote


def list_doc_files(working_dir, module_tree):
    """Page stem -> path relative to ``working_dir`` of every Markdown page.

    Only regular files inside the working directory are listed: a symbolic
    link (which could lead outside it, and which a rewrite would replace) is
    skipped, and so is anything under a hidden directory.
    """
    root = os.path.realpath(working_dir)
    pages = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if not name.endswith(".md") or name.startswith("."):
                continue
            full = os.path.join(dirpath, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            if os.path.commonpath([root, os.path.realpath(full)]) != root:
                continue
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            pages.setdefault(name[:-3], rel)
    return pages


def relative_link(from_rel, to_rel):
    """Href from page ``from_rel`` to page ``to_rel`` (both relative paths).

    Characters that would break a Markdown link or change its meaning
    (whitespace, brackets, parentheses, "#", "%", non-ASCII) are
    percent-encoded, so the href can be written as it is.
    """
    start = from_rel.rpartition("/")[0]
    target_dir, _, name = to_rel.rpartition("/")
    key = (start, target_dir)
    prefix = _prefixes.get(key)
    if prefix is None:
        prefix = _prefixes[key] = _dir_prefix(start, target_dir)
    quoted = _names.get(name)
    if quoted is None:
        quoted = _names[name] = _quote(name)
    return prefix + quoted


# Both paths are relative to the working directory as list_doc_files gives
# them, so hrefs are plain path arithmetic (no file-system calls), and pages
# of one directory share their prefixes.
_prefixes = {}
_names = {}


def _quote(text):
    return quote(text, safe="/._-~", errors="surrogateescape")


def _dir_prefix(start, target_dir):
    here = [p for p in start.split("/") if p not in ("", ".")]
    there = [p for p in target_dir.split("/") if p not in ("", ".")]
    common = 0
    while common < min(len(here), len(there)) and here[common] == there[common]:
        common += 1
    parts = [".."] * (len(here) - common) + there[common:]
    return "".join(_quote(p) + "/" for p in parts)
