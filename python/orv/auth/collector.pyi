"""Collects agents' credential files into an auth directory with a manifest and a container setup script."""

import os
from pathlib import Path

from rich.console import Console

console: Console

def default_auth_dir() -> Path: ...
def setup(
    agents: list[str] | None = None, source_home: str | None = None, dest_dir: str | os.PathLike[str] | None = None
) -> Path: ...
