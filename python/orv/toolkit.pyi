"""Tool kits declared as classes whose marked methods are served as MCP tools."""

from collections.abc import Callable
from typing import Any, ClassVar, TypeVar

from orv.mcp import MCPServerHandle

_F = TypeVar("_F", bound=Callable[..., Any])

def tool(
    name: str | None = None,
    *,
    description: str | None = None,
    title: str | None = None,
    annotations: Any = None,
    structured_output: bool | None = None,
) -> Callable[[_F], _F]: ...

class ToolKit:
    _server_name: ClassVar[str]
    _display_name: ClassVar[str]
    _thread_safe: ClassVar[bool]
    def __init_subclass__(
        cls, *, server_name: str = "", display_name: str = "", thread_safe: object = False, **kwargs: Any
    ) -> None: ...
    def as_server(self, server_id: str | None = None) -> MCPServerHandle: ...
