"""Cross-linking pass over the wiki: link repair, first-mention links and the related-pages block."""

import logging
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from tarnwell.src.be.dependency_analyzer.models.core import Node

logger: logging.Logger

OVERVIEW_STEM: str
RELATED_START: str
RELATED_END: str
MAX_DEPENDENCY_LINKS: int

def github_slug(text: str) -> str: ...
def parse_headings(text: str) -> list[tuple[int, str, str]]: ...
@dataclass
class CrossLinkReport:
    pages_changed: list[str] = ...
    links_added: int = 0
    links_repaired: int = 0
    links_removed: int = 0
    related_added: int = 0
    def summary(self) -> str: ...

class PageBinder:
    working_dir: str
    module_tree: Mapping[str, Any]
    components: Mapping[str, Node]
    page_rel: dict[str, str]
    docs: dict[str, str]
    module_page: dict[str, str]
    module_path: dict[str, tuple[str, ...]]
    component_owner: dict[str, str]
    slugs: dict[str, list[tuple[int, str, str]]]
    def __init__(
        self, working_dir: str, module_tree: Mapping[str, Any], components: Mapping[str, Node] | None = None
    ) -> None: ...
    def run(self) -> CrossLinkReport: ...

def crosslink_docs(
    working_dir: str, module_tree: Mapping[str, Any], components: Mapping[str, Node] | None = None
) -> CrossLinkReport: ...
