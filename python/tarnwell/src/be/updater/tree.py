"""Stands in for the host application's tarnwell.src.be.updater.tree module.

A tree maps module names to nodes {"components": [ids], "children": {...}};
a parent lists its children's ids too. Leaf paths are tuples of names.
"""

import copy


def copy_tree(tree):
    return copy.deepcopy(dict(tree))


def iter_nodes(tree, _prefix=()):
    for name, node in tree.items():
        path = _prefix + (name,)
        yield path, node
        children = node.get("children") or {}
        if isinstance(children, dict):
            yield from iter_nodes(children, path)


def components_of(node):
    return list(node.get("components") or [])


def is_leaf(node):
    return not node.get("children")


def node_at(tree, path):
    # The empty path names the top level, which is no node.
    if not path:
        return None
    level = tree
    node = None
    for name in path:
        if not isinstance(level, dict) or name not in level:
            return None
        node = level[name]
        level = node.get("children") or {}
    return node


def owner_map(tree):
    owner = {}
    for path, node in iter_nodes(tree):
        if is_leaf(node):
            for cid in components_of(node):
                owner[cid] = path
    return owner


def resolve_owner(owner, cid):
    # Class-resolved: "f.py::A.b" falls back to "f.py::A" when not listed.
    while True:
        path = owner.get(cid)
        if path is not None or "::" not in cid:
            return path
        head, _, member = cid.partition("::")
        if "." not in member:
            return None
        cid = head + "::" + member.rsplit(".", 1)[0]


def _nodes_listing(level, cid):
    # A parent lists its children's ids, so only subtrees that list the id are walked.
    for node in level.values():
        if cid in (node.get("components") or []):
            yield node
            children = node.get("children") or {}
            if isinstance(children, dict):
                yield from _nodes_listing(children, cid)


def rename_component(tree, old_id, new_id):
    found = False
    for node in list(_nodes_listing(tree, old_id)):
        node["components"] = [new_id if c == old_id else c for c in node["components"]]
        found = True
    return found


def remove_component(tree, cid):
    for node in list(_nodes_listing(tree, cid)):
        node["components"] = [c for c in node["components"] if c != cid]


def add_component(tree, path, cid):
    level = tree
    for name in path:
        node = level[name]
        comps = node.setdefault("components", [])
        if cid not in comps:
            comps.append(cid)
        level = node.setdefault("children", {})


def prune_empty(tree, _prefix=()):
    removed = []
    for name in list(tree):
        node = tree[name]
        path = _prefix + (name,)
        children = node.get("children") or {}
        if isinstance(children, dict) and children:
            removed.extend(prune_empty(children, path))
        if not node.get("components"):
            del tree[name]
            removed.append(path)
    return removed


def insert_leaf(tree, parent, name, components, *, path_hint=None):
    level = tree
    for part in parent:
        level = level[part].setdefault("children", {})
    if name in level:
        raise ValueError(f"module {name!r} already exists")
    # The hint is kept as metadata only, never used as a file path.
    level[name] = {"components": list(components), "children": {}, "path_hint": path_hint}
    return tuple(parent) + (name,)
