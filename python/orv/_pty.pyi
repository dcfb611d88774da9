"""Runs a program on a pseudo-terminal bridged to the user's terminal."""

from collections.abc import Callable, Mapping

from orv.models import InteractiveResult

def drive_interactive_pty(
    cmd: list[str],
    *,
    env: Mapping[str, str] | None = None,
    cwd: str | None = None,
    capture_bytes: int = 0,
    on_exit: Callable[[], object] | None = None,
) -> InteractiveResult: ...
