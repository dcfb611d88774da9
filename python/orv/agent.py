"""Stands in for the host application's module `orv.agent` (the agent layer).

Only what the compiled tool servers use: the `Agent` that a sub-agent tool
builds for each call, the sub-agent specification `AgentSpec`, and the
pattern that finds the trajectory marker in tool results. This stand-in agent
runs no agent program: it answers each prompt with `respond`.
"""
from __future__ import annotations

import contextlib
import re
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Optional

from orv.models import TextBlock, Trajectory, Turn, UsageStats

_TRAJ_MARKER_RE = re.compile(
    r"\n<!-- orv_traj:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}) -->"
)


@dataclass
class AgentSpec:
    name: str
    description: str
    system_prompt: str
    model: Optional[str] = None
    tools: Any = None
    tool_servers: Optional[list] = None
    mcp_servers: Optional[list] = None
    subagents: Optional[list] = None


class Agent:
    def __init__(self, system_prompt: str = "", model: Optional[str] = None, tools: Any = None,
                 data_dir: Optional[str] = None):
        self.system_prompt = system_prompt
        self.model = model
        self.tools = tools
        self.data_dir = data_dir
        self.tool_servers: list = []
        self.mcp_servers: list = []
        self.subagents: list = []

    def add_tool_server(self, server: Any) -> None:
        self.tool_servers.append(server)

    def add_mcp_server(self, server: Any) -> None:
        self.mcp_servers.append(server)

    def add_subagent(self, spec: Any) -> None:
        self.subagents.append(spec)

    def respond(self, prompt: str) -> str:
        return prompt

    @contextlib.contextmanager
    def start_session(self):
        yield _Session(self)


class _Session:
    def __init__(self, agent: Agent):
        self._agent = agent
        self._turns: list = []
        self._created_at = datetime.now(timezone.utc).isoformat()
        self._session_id = str(uuid.uuid4())

    def send(self, prompt: str) -> Turn:
        text = self._agent.respond(prompt)
        turn = Turn(input=prompt, output=[TextBlock(text=text)] if text else [],
                    usage=UsageStats(input_tokens=len(prompt.split()), output_tokens=len(text.split())))
        self._turns.append(turn)
        return turn

    @property
    def trajectory(self) -> Trajectory:
        usage = UsageStats()
        for t in self._turns:
            usage = usage + t.usage
        return Trajectory(agent="stand-in", model=self._agent.model or "", session_id=self._session_id,
                          created_at=self._created_at, system_prompt=self._agent.system_prompt,
                          turns=list(self._turns), usage=usage)
