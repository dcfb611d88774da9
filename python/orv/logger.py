"""Stands in for the host application's module `orv.logger` (the per-session agent logger).

Every `log_*` function takes the session's logger, or None, first; with None it
does nothing.
"""
from __future__ import annotations

from typing import Optional


class AgentLogger:
    """Collects one line per event; the real host writes them to the session's log file."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def _write(self, line: str) -> None:
        self.lines.append(line)

    def warn(self, message: str) -> None:
        self._write(f"WARN {message}")

    def error(self, message: str) -> None:
        self._write(f"ERROR {message}")


def log_metadata(logger: Optional[AgentLogger], **fields: object) -> None:
    if logger is not None:
        logger._write("META " + " ".join(f"{k}={v}" for k, v in fields.items()))


def log_user_message(logger: Optional[AgentLogger], message: str) -> None:
    if logger is not None:
        logger._write(f"USER {message}")


def log_text(logger: Optional[AgentLogger], block) -> None:
    if logger is not None:
        logger._write(f"TEXT {block.text}")


def log_thinking(logger: Optional[AgentLogger], block) -> None:
    if logger is not None:
        logger._write(f"THINK {block.text}")


def log_tool_call(logger: Optional[AgentLogger], block) -> None:
    if logger is not None:
        logger._write(f"TOOL {block.name} {block.arguments!r}")


def log_tool_result(logger: Optional[AgentLogger], block) -> None:
    if logger is not None:
        logger._write(f"RESULT {block.name} error={block.is_error} {block.output!r}")


def log_turn_end(logger: Optional[AgentLogger], usage, duration_ms: int) -> None:
    if logger is not None:
        logger._write(f"END {usage!r} {duration_ms}ms")
