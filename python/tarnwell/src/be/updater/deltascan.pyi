"""Component-level diff of two code graphs."""

import logging
from collections.abc import Mapping
from typing import Any

from typing_extensions import disjoint_base

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater.options import UpdateOptions

logger: logging.Logger

CLASS_ADDED: str
CLASS_DELETED: str
CLASS_IFACE: str
CLASS_BODY: str
CLASS_EDGE: str
CLASS_RENAMED: str
DIFF_TRUNCATED_MARKER: str

def normalize_body(text: str | None) -> str: ...
def body_hash(node: Node) -> str: ...
def signature(node: Node) -> dict[str, Any]: ...
def body_similarity(a: str | None, b: str | None) -> float: ...
def truncate_to_tokens(text: str, max_tokens: int) -> str: ...
def unified_body_diff(old: Node | None, new: Node | None, label: str) -> str: ...
@disjoint_base
class ChangeRecord:
    __match_args__ = (
        "component_id",
        "change_class",
        "old_id",
        "new_id",
        "relative_path",
        "component_type",
        "old_signature",
        "new_signature",
        "diff",
        "similarity",
        "signature_changed",
        "edges_added",
        "edges_removed",
    )
    component_id: str
    change_class: str
    old_id: str | None
    new_id: str | None
    relative_path: str | None
    component_type: str | None
    old_signature: dict[str, Any] | None
    new_signature: dict[str, Any] | None
    diff: str
    similarity: float | None
    signature_changed: bool
    edges_added: list[str]
    edges_removed: list[str]
    def __init__(
        self,
        component_id: str,
        change_class: str,
        old_id: str | None = None,
        new_id: str | None = None,
        relative_path: str | None = None,
        component_type: str | None = None,
        old_signature: dict[str, Any] | None = None,
        new_signature: dict[str, Any] | None = None,
        diff: str = "",
        similarity: float | None = None,
        signature_changed: bool = False,
        edges_added: list[str] = ...,
        edges_removed: list[str] = ...,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...

@disjoint_base
class DeltaScan:
    __match_args__ = ("added", "deleted", "interface", "body", "edge", "renamed", "records")
    added: set[str]
    deleted: set[str]
    interface: set[str]
    body: set[str]
    edge: set[str]
    renamed: dict[str, str]
    records: dict[str, ChangeRecord]
    def __init__(
        self,
        added: set[str] = ...,
        deleted: set[str] = ...,
        interface: set[str] = ...,
        body: set[str] = ...,
        edge: set[str] = ...,
        renamed: dict[str, str] = ...,
        records: dict[str, ChangeRecord] = ...,
    ) -> None: ...
    @property
    def changed_ids(self) -> set[str]: ...
    @property
    def is_empty(self) -> bool: ...
    def counts(self) -> dict[str, int]: ...
    def record_for(self, cid: str) -> ChangeRecord | None: ...
    def to_dict(self) -> dict[str, Any]: ...

def diff_graphs(old: Mapping[str, Node], new: Mapping[str, Node], opts: UpdateOptions | None = None) -> DeltaScan: ...
