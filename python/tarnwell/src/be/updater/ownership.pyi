"""Ownership closure: adopts changed components that no module documents yet."""

import logging
from collections.abc import Mapping
from typing import Any

from typing_extensions import disjoint_base

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater.arbormend import RULE_AGENT as RULE_AGENT, OrphanRouter, RepairResult, RoutingDecision
from tarnwell.src.be.updater.deltascan import DeltaScan
from tarnwell.src.be.updater.options import UpdateOptions

logger: logging.Logger

PURPOSE_OWNERSHIP: str

@disjoint_base
class Adoption:
    __match_args__ = ("decision", "deleted")
    decision: RoutingDecision
    deleted: bool
    def __init__(self, decision: RoutingDecision, deleted: bool = False) -> None: ...
    @property
    def component_id(self) -> str: ...
    @property
    def leaf_path(self) -> tuple[str, ...]: ...
    @property
    def rule(self) -> str: ...
    def to_dict(self) -> dict[str, Any]: ...

def untracked_changed(
    diff: DeltaScan,
    old_owner: Mapping[str, tuple[str, ...]],
    new_owner: Mapping[str, tuple[str, ...]],
    repair: RepairResult | None,
) -> list[str]: ...
def close_ownership(
    diff: DeltaScan,
    old_tree: Mapping[str, Any],
    new_tree: Mapping[str, Any],
    old_graph: Mapping[str, Node],
    new_graph: Mapping[str, Node],
    opts: UpdateOptions,
    route_orphans: OrphanRouter | None = None,
    repair: RepairResult | None = None,
) -> dict[str, Adoption]: ...
