"""Stands in for the host application's module `orv.display` (the process-wide live display)."""
from __future__ import annotations

from typing import Optional


class Display:
    """A live view of an agent session; the real host renders to the terminal."""

    def on_metadata(self, agent: str = "", model: str = "", session: str = "", **_: object) -> None:
        pass

    def on_user_message(self, message: str) -> None:
        pass

    def on_text(self, block) -> None:
        pass

    def on_thinking(self, block) -> None:
        pass

    def on_tool_call(self, block) -> None:
        pass

    def on_tool_result(self, block) -> None:
        pass

    def on_turn_end(self, result: str, usage, duration_ms: int) -> None:
        pass


_display: Optional[Display] = None


def get_global_display() -> Optional[Display]:
    return _display


def set_global_display(display: Optional[Display]) -> None:
    global _display
    _display = display
