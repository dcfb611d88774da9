"""Stands in for the host application's module `orv.models` (the shared agent records).

Small dataclasses with the fields and behaviours the compiled modules rely on;
a real host replaces this module with its own.
"""
from __future__ import annotations

import enum
import json
import os
import tempfile
from dataclasses import dataclass, field
from typing import Any, Optional, Union


@dataclass
class TextBlock:
    text: str


@dataclass
class ThinkingBlock:
    text: str


@dataclass(eq=False)
class ToolUse:
    id: str
    name: str
    arguments: dict = field(default_factory=dict)
    output: str = ""
    is_error: bool = False


ContentBlock = Union[TextBlock, ThinkingBlock, ToolUse]


@dataclass
class UsageStats:
    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    cost_usd: float = 0.0

    def __add__(self, other: "UsageStats") -> "UsageStats":
        return UsageStats(
            input_tokens=self.input_tokens + other.input_tokens,
            output_tokens=self.output_tokens + other.output_tokens,
            cache_read_tokens=self.cache_read_tokens + other.cache_read_tokens,
            cache_write_tokens=self.cache_write_tokens + other.cache_write_tokens,
            cost_usd=self.cost_usd + other.cost_usd,
        )

    def to_dict(self) -> dict:
        return {
            "input_tokens": self.input_tokens,
            "output_tokens": self.output_tokens,
            "cache_read_tokens": self.cache_read_tokens,
            "cache_write_tokens": self.cache_write_tokens,
            "cost_usd": self.cost_usd,
        }

    @classmethod
    def from_dict(cls, data: dict) -> "UsageStats":
        return cls(
            input_tokens=int(data.get("input_tokens", 0)),
            output_tokens=int(data.get("output_tokens", 0)),
            cache_read_tokens=int(data.get("cache_read_tokens", 0)),
            cache_write_tokens=int(data.get("cache_write_tokens", 0)),
            cost_usd=float(data.get("cost_usd", 0.0)),
        )


@dataclass
class Turn:
    input: str
    output: list = field(default_factory=list)
    usage: UsageStats = field(default_factory=UsageStats)
    duration_ms: int = 0

    @property
    def result(self) -> str:
        return "\n".join(b.text for b in self.output if isinstance(b, TextBlock))

    @property
    def tool_calls(self) -> list:
        return [b for b in self.output if isinstance(b, ToolUse)]


def _block_to_dict(block) -> dict:
    if isinstance(block, TextBlock):
        return {"type": "text", "text": block.text}
    if isinstance(block, ThinkingBlock):
        return {"type": "thinking", "text": block.text}
    if isinstance(block, ToolUse):
        return {"type": "tool_use", "id": block.id, "name": block.name, "arguments": block.arguments,
                "output": block.output, "is_error": block.is_error}
    raise TypeError(f"not a content block: {block!r}")


def _block_from_dict(data: dict):
    kind = data["type"]
    if kind == "text":
        return TextBlock(text=data["text"])
    if kind == "thinking":
        return ThinkingBlock(text=data["text"])
    if kind == "tool_use":
        return ToolUse(id=data["id"], name=data["name"], arguments=data.get("arguments") or {},
                       output=data.get("output", ""), is_error=bool(data.get("is_error", False)))
    raise ValueError(f"unknown block type: {kind!r}")


@dataclass
class MCPServer:
    name: str
    url: str = ""
    command: str = ""
    args: Optional[list] = None
    env: Optional[dict] = None


class ToolGroup(enum.Flag):
    READER = enum.auto()
    WRITER = enum.auto()
    EXEC = enum.auto()
    WEB = enum.auto()
    PARALLEL = enum.auto()
    INTERACTION = enum.auto()
    ALL = READER | WRITER | EXEC | WEB | PARALLEL | INTERACTION

    @classmethod
    def of(cls, *groups: "ToolGroup") -> "ToolGroup":
        if not groups:
            raise ValueError("ToolGroup must not be empty — at least one group is required.")
        result = groups[0]
        for g in groups[1:]:
            result |= g
        return result


class ModelTier(enum.Enum):
    FASTEST = "fastest"
    BALANCED = "balanced"
    STRONGEST = "strongest"


@dataclass
class InteractiveResult:
    exit_code: int
    output: str = ""


@dataclass
class Trajectory:
    agent: str = ""
    model: str = ""
    session_id: str = ""
    created_at: str = ""
    system_prompt: str = ""
    reasoning: str = ""
    mcp_servers: list = field(default_factory=list)
    turns: list = field(default_factory=list)
    usage: UsageStats = field(default_factory=UsageStats)
    duration_ms: int = 0
    metadata: dict = field(default_factory=dict)
    completed_at: str = ""
    usage_limited: bool = False
    total_usage: Optional[UsageStats] = None

    def __post_init__(self) -> None:
        if self.total_usage is None:
            self.total_usage = self.usage
        if self.metadata is None:
            self.metadata = {}

    def to_dict(self) -> dict:
        # Header values first and the flat usage objects last: readers that
        # only look at a file's head and tail depend on this order.
        return {
            "agent": self.agent,
            "model": self.model,
            "session_id": self.session_id,
            "created_at": self.created_at,
            "completed_at": self.completed_at,
            "usage_limited": self.usage_limited,
            "reasoning": self.reasoning,
            "metadata": dict(self.metadata),
            "mcp_servers": [_server_to_dict(s) for s in self.mcp_servers],
            "system_prompt": self.system_prompt,
            "turns": [
                {"input": t.input, "output": [_block_to_dict(b) for b in t.output],
                 "usage": t.usage.to_dict(), "duration_ms": t.duration_ms}
                for t in self.turns
            ],
            "usage": self.usage.to_dict(),
            "total_usage": self.total_usage.to_dict(),
            "duration_ms": self.duration_ms,
        }

    @classmethod
    def from_dict(cls, data: dict) -> "Trajectory":
        if not isinstance(data, dict):
            raise TypeError("trajectory data must be an object")
        usage = UsageStats.from_dict(data.get("usage") or {})
        total = data.get("total_usage")
        return cls(
            agent=data.get("agent", ""),
            model=data["model"],
            session_id=data.get("session_id", ""),
            created_at=data.get("created_at", ""),
            system_prompt=data.get("system_prompt", ""),
            reasoning=data.get("reasoning", ""),
            mcp_servers=[_server_from_dict(s) for s in data.get("mcp_servers", [])],
            turns=[
                Turn(input=t["input"], output=[_block_from_dict(b) for b in t.get("output", [])],
                     usage=UsageStats.from_dict(t.get("usage") or {}), duration_ms=int(t.get("duration_ms", 0)))
                for t in data.get("turns", [])
            ],
            usage=usage,
            duration_ms=int(data.get("duration_ms", 0)),
            metadata=dict(data.get("metadata") or {}),
            completed_at=data.get("completed_at", ""),
            usage_limited=bool(data.get("usage_limited", False)),
            total_usage=UsageStats.from_dict(total) if total is not None else usage,
        )

    def save(self, path: Union[str, os.PathLike]) -> None:
        """Writes the trajectory as two-space-indented JSON, whole or not at all."""
        write_trajectory(self, path)


def _server_to_dict(server: Any) -> Any:
    if isinstance(server, MCPServer):
        return {"name": server.name, "url": server.url, "command": server.command,
                "args": server.args, "env": server.env}
    return server


def _server_from_dict(data: Any) -> Any:
    if isinstance(data, dict) and "name" in data:
        return MCPServer(name=data["name"], url=data.get("url", ""), command=data.get("command", ""),
                         args=data.get("args"), env=data.get("env"))
    return data


def write_trajectory(trajectory: Trajectory, path: Union[str, os.PathLike]) -> None:
    text = json.dumps(trajectory.to_dict(), indent=2, ensure_ascii=False)
    directory = os.path.dirname(os.fspath(path)) or "."
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".traj-", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
