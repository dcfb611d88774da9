"""Stands in for the host application's tarnwell.src.be.dependency_analyzer.models.core module."""

from dataclasses import dataclass, field
from typing import Any, Optional


@dataclass
class Node:
    id: str = ""
    name: Optional[str] = None
    component_type: Optional[str] = None
    relative_path: Optional[str] = None
    source_code: Optional[str] = None
    parameters: Optional[list] = None
    base_classes: Optional[list] = None
    depends_on: Any = field(default_factory=set)
    node_type: Optional[str] = None
