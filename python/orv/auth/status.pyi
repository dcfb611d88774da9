"""Status table of the staged credential files and the container bind-mount flags."""

import os
from dataclasses import dataclass

from rich.console import Console

console: Console

@dataclass
class AuthFileStatus:
    agent: str
    file: str
    type: str
    strategy: str
    exists: bool
    token_expiry: str | None

def get_status(
    agents: list[str] | None = None, auth_dir: str | os.PathLike[str] | None = None
) -> list[AuthFileStatus]: ...
def get_docker_flags(auth_dir: str | os.PathLike[str] | None = None) -> str: ...
def status(agents: list[str] | None = None, auth_dir: str | os.PathLike[str] | None = None) -> None: ...
