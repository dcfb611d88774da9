"""Module-tree repair after a code change: placement rules and the routing callable."""

import logging
from collections.abc import Callable, Collection, Mapping
from typing import Any

from typing_extensions import TypeAlias, disjoint_base

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater.deltascan import DeltaScan
from tarnwell.src.be.updater.options import UpdateOptions

logger: logging.Logger

RULE_SAME_FILE: str
RULE_SAME_DIR: str
RULE_NEIGHBOR: str
RULE_AGENT: str
RULE_UNTRACKED: str

@disjoint_base
class RoutingDecision:
    __match_args__ = ("component_id", "rule", "leaf_path", "new_leaf", "detail")
    component_id: str
    rule: str
    leaf_path: tuple[str, ...] | None
    new_leaf: bool
    detail: str
    def __init__(
        self,
        component_id: str,
        rule: str,
        leaf_path: tuple[str, ...] | None = None,
        new_leaf: bool = False,
        detail: str = "",
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...

OrphanRouter: TypeAlias = Callable[[list[str], dict[str, Any]], list[RoutingDecision]]

@disjoint_base
class RepairResult:
    __match_args__ = (
        "tree",
        "renamed",
        "removed",
        "routing",
        "orphans",
        "deleted_nodes",
        "created_leaves",
        "growth",
        "growth_flagged",
        "entered",
        "left",
    )
    tree: dict[str, Any]
    renamed: dict[str, str]
    removed: list[tuple[str, tuple[str, ...]]]
    routing: list[RoutingDecision]
    orphans: list[str]
    deleted_nodes: list[tuple[str, ...]]
    created_leaves: list[tuple[str, ...]]
    growth: dict[tuple[str, ...], float]
    growth_flagged: list[tuple[str, ...]]
    entered: dict[tuple[str, ...], list[str]]
    left: dict[tuple[str, ...], list[str]]
    def __init__(
        self,
        tree: dict[str, Any],
        renamed: dict[str, str] = ...,
        removed: list[tuple[str, tuple[str, ...]]] = ...,
        routing: list[RoutingDecision] = ...,
        orphans: list[str] = ...,
        deleted_nodes: list[tuple[str, ...]] = ...,
        created_leaves: list[tuple[str, ...]] = ...,
        growth: dict[tuple[str, ...], float] = ...,
        growth_flagged: list[tuple[str, ...]] = ...,
        entered: dict[tuple[str, ...], list[str]] = ...,
        left: dict[tuple[str, ...], list[str]] = ...,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...

def route_by_rules(
    cid: str, node: Node, owner: Mapping[str, tuple[str, ...]], new_graph: Mapping[str, Node], opts: UpdateOptions
) -> RoutingDecision | None: ...
def unique_leaf_name(tree: Mapping[str, Any], requested: str, parent: tuple[str, ...]) -> str: ...
def repair_tree(
    tree: Mapping[str, Any],
    diff: DeltaScan,
    new_graph: Mapping[str, Node],
    tracked_new: Collection[str],
    opts: UpdateOptions,
    route_orphans: OrphanRouter | None = None,
) -> RepairResult: ...
