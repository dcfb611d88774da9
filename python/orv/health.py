"""Stands in for the host application's module `orv.health` (credential signals and the health record)."""
from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional


@dataclass
class AuthSignal:
    """A best-effort view of a provider's credentials."""

    present: bool
    source: str = ""


@dataclass
class ProviderHealth:
    provider: str
    installed: bool
    binary_path: Optional[str] = None
    auth: Optional[AuthSignal] = None
    probed: bool = False
    rate_limited: bool = False
    wait_minutes: Optional[int] = None
    error: Optional[str] = None


def _signal(env_var: str, *files: Path) -> Optional[AuthSignal]:
    if os.environ.get(env_var):
        return AuthSignal(present=True, source=env_var)
    for f in files:
        if f.is_file():
            return AuthSignal(present=True, source=str(f))
    return AuthSignal(present=False)


def claude_auth_signal() -> Optional[AuthSignal]:
    return _signal("ANTHROPIC_API_KEY", Path.home() / ".claude" / ".credentials.json")


def codex_auth_signal() -> Optional[AuthSignal]:
    return _signal("OPENAI_API_KEY", Path.home() / ".codex" / "auth.json")


def opencode_auth_signal() -> Optional[AuthSignal]:
    return _signal("OPENCODE_API_KEY", Path.home() / ".local" / "share" / "opencode" / "auth.json")
