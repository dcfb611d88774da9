import os

import pytest


class Node:
    """A code-graph component with the fields the pass reads."""

    def __init__(self, depends_on=None, component_type="function", node_type="function"):
        self.depends_on = depends_on
        self.component_type = component_type
        self.node_type = node_type


@pytest.fixture
def make_wiki(tmp_path):
    """Writes {relative path: text} under a fresh directory and returns it."""

    def make(pages):
        root = tmp_path / "wiki"
        root.mkdir(exist_ok=True)
        for rel, text in pages.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        return str(root)

    return make


def read_pages(root):
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, root)] = open(full, encoding="utf-8", newline="").read()
    return out
