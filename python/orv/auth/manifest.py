"""Stands in for the host application's module `orv.auth.manifest` (the auth manifest records)."""
from __future__ import annotations

import json
import os
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Union

DEFAULT_MOUNT_POINT = "/tmp/orv_auth"


@dataclass
class ManifestFile:
    src: str
    container_target: str
    strategy: str
    mode: str
    type: str
    host_original: str


@dataclass
class AgentManifest:
    files: list = field(default_factory=list)


@dataclass
class Manifest:
    host_home: str
    mount_point: str = DEFAULT_MOUNT_POINT
    agents: dict = field(default_factory=dict)

    @classmethod
    def create(cls, *, host_home: Union[str, os.PathLike]) -> "Manifest":
        return cls(host_home=str(host_home))

    @classmethod
    def load(cls, path: Union[str, os.PathLike]) -> "Manifest":
        data = json.loads(Path(path).read_text(encoding="utf-8"))
        agents = {
            name: AgentManifest(files=[ManifestFile(**f) for f in entry.get("files", [])])
            for name, entry in data.get("agents", {}).items()
        }
        return cls(host_home=data["host_home"], mount_point=data.get("mount_point", DEFAULT_MOUNT_POINT),
                   agents=agents)

    def save(self, path: Union[str, os.PathLike]) -> None:
        data = {
            "host_home": str(self.host_home),
            "mount_point": self.mount_point,
            "agents": {name: {"files": [asdict(f) for f in a.files]} for name, a in self.agents.items()},
        }
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2)
            f.write("\n")
