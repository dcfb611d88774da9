"""Stands in for the host application's module `orv.auth.providers` (per-agent credential collectors)."""
from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

from orv.auth.manifest import ManifestFile


@dataclass
class CollectedFile:
    manifest_file: ManifestFile
    content: bytes


class _FileProvider:
    """Collects a fixed list of files from the host home: (host path, staged path, container path,
    strategy, mode, type)."""

    def __init__(self, name: str, files: list) -> None:
        self.name = name
        self.files = files

    def validate(self, home: Path) -> list:
        return [host for host, _, _, _, _, kind in self.files
                if kind == "credential" and not (Path(home) / host).is_file()]

    def describe(self, home: Path) -> str:
        present = [host for host, *_ in self.files if (Path(home) / host).is_file()]
        return ", ".join(present) or "(nothing found)"

    def collect(self, home: Path) -> list:
        collected = []
        for host, src, target, strategy, mode, kind in self.files:
            path = Path(home) / host
            if not path.is_file():
                continue
            collected.append(CollectedFile(
                manifest_file=ManifestFile(src=src, container_target=target, strategy=strategy, mode=mode,
                                           type=kind, host_original=host),
                content=path.read_bytes()))
        return collected


class _ClaudeProvider(_FileProvider):
    def collect(self, home: Path) -> list:
        collected = super().collect(home)
        for item in collected:
            if item.manifest_file.type == "config":
                # Only the settings the agent needs in a container; project history stays on the host.
                data = json.loads(item.content or b"{}")
                keep = {k: data[k] for k in ("hasCompletedOnboarding", "theme") if k in data}
                item.content = json.dumps(keep, indent=2).encode()
        return collected


PROVIDERS = {
    "claude": _ClaudeProvider("claude", [
        (".claude/.credentials.json", "claude/credentials.json", ".claude/.credentials.json", "bind", "600",
         "credential"),
        (".claude.json", "claude/claude.json", ".claude.json", "copy", "600", "config"),
    ]),
    "codex": _FileProvider("codex", [
        (".codex/auth.json", "codex/auth.json", ".codex/auth.json", "bind", "600", "credential"),
        (".codex/config.toml", "codex/config.toml", ".codex/config.toml", "copy", "644", "config"),
    ]),
    "opencode": _FileProvider("opencode", [
        (".local/share/opencode/auth.json", "opencode/auth.json", ".local/share/opencode/auth.json", "bind",
         "600", "credential"),
    ]),
}
