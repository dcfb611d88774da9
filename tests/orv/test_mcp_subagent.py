"""orv.mcp sub-agent tool servers, with the stand-in host Agent."""
import asyncio
import json
import os
import re

import pytest

import mcp_client
import orv
import orv.agent
import orv.mcp as om
from orv.agent import AgentSpec, _TRAJ_MARKER_RE

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class RecordingAgent(orv.agent.Agent):
    """Stand-in agent that remembers how it was built and what it answered."""
    made = []
    reply = "Answer: {prompt} \u00e9\U0001F600"
    fail_with = None
    trajectory_dict = None

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.kwargs = kwargs
        RecordingAgent.made.append(self)

    def respond(self, prompt):
        if self.fail_with is not None:
            raise self.fail_with
        return self.reply.format(prompt=prompt)

    def start_session(self):
        scope = super().start_session()
        if self.trajectory_dict is None:
            return scope
        agent = self

        class Patched:
            def __enter__(self):
                session = scope.__enter__()
                session.__class__ = type("S", (type(session),), {
                    "trajectory": property(lambda s: type("T", (), {
                        "turns": [], "to_dict": lambda _: agent.trajectory_dict})())})
                return session

            def __exit__(self, *exc):
                return scope.__exit__(*exc)

        return Patched()


@pytest.fixture(autouse=True)
def agent(monkeypatch):
    RecordingAgent.made = []
    monkeypatch.setattr(orv, "Agent", RecordingAgent)
    for name in ("reply", "fail_with", "trajectory_dict"):
        monkeypatch.setattr(RecordingAgent, name, getattr(RecordingAgent, name))
    return RecordingAgent


def run_blocking(prompt="hi", traj_dir="", jsonl_path="", model="m", **lists):
    return om._run_subagent_blocking(prompt, "You help.", model, traj_dir, jsonl_path, "helper", None, **lists)


def test_call_through_the_client_stores_the_trajectory(tmp_path):
    spec = AgentSpec(name="code reviewer/2", description="Reviews code.", system_prompt="Review.", model=None)
    log = tmp_path / "parent.jsonl"
    h = om.create_subagent_tool_server(spec, str(tmp_path / "traj"), str(log))
    assert h.server_id == "subagent" and h.server.name == "orv-subagent-code reviewer/2"
    state = h.get_state()
    assert (state.name, state.model, state.jsonl_path, state.tool_servers) == (
        "code reviewer/2", "", str(log), [])
    h.start_sync()
    try:
        [t] = mcp_client.list_tools(h.url)
        assert (t.name, t.description) == ("code_reviewer_2", "Reviews code.")
        assert list(t.inputSchema["properties"]) == ["prompt"] and t.inputSchema["required"] == ["prompt"]
        answer = mcp_client.text(mcp_client.call(h.url, "code_reviewer_2", {"prompt": "look"}))
    finally:
        h.stop_sync()

    match = re.fullmatch(rf"Answer: look \u00e9\U0001F600\n<!-- orv_traj:({UUID}) -->", answer)
    assert match and _TRAJ_MARKER_RE.search(answer).group(1) == match.group(1)
    [agent] = RecordingAgent.made
    assert agent.kwargs == {"system_prompt": "Review.", "model": None, "tools": None, "data_dir": None}

    path = tmp_path / "traj" / (match.group(1) + ".json")
    raw = path.read_bytes()
    assert raw.isascii() and not raw.endswith(b"\n")
    assert raw.decode() == json.dumps(json.loads(raw), indent=2)
    assert json.loads(raw)["turns"][0]["output"][0]["text"] == "Answer: look \u00e9\U0001F600"

    events = [json.loads(line) for line in log.read_text().splitlines()]
    assert [(e["turn"], e["subagent"], e["event"]) for e in events] == [
        (0, "code reviewer/2", "user"), (0, "code reviewer/2", "block")]


def test_attachments_are_passed_in_order():
    run_blocking(model="", tool_servers=["s1", "s2"], mcp_servers=["m1"], subagents=None)
    [agent] = RecordingAgent.made
    assert agent.kwargs["model"] is None
    assert (agent.tool_servers, agent.mcp_servers, agent.subagents) == (["s1", "s2"], ["m1"], [])


@pytest.mark.parametrize("error, expected", [
    (RuntimeError("agent crashed"), "Error: agent crashed"),
    (ValueError(), "Error: "),
])
def test_session_errors_are_the_answer(tmp_path, agent, error, expected):
    agent.fail_with = error
    assert run_blocking(traj_dir=str(tmp_path / "t"), jsonl_path=str(tmp_path / "l")) == expected
    assert not (tmp_path / "t").exists() and not (tmp_path / "l").exists()


def test_no_marker_without_a_usable_directory(tmp_path):
    assert run_blocking(traj_dir="") == "Answer: hi \u00e9\U0001F600"
    blocker = tmp_path / "file"
    blocker.write_text("x")
    assert run_blocking(traj_dir=str(blocker / "sub")) == "Answer: hi \u00e9\U0001F600"


def test_empty_trajectory_mapping_writes_nothing(tmp_path, agent):
    agent.trajectory_dict = {}
    assert run_blocking(traj_dir=str(tmp_path)) == "Answer: hi \u00e9\U0001F600"
    assert os.listdir(tmp_path) == []


def test_two_calls_write_two_files(tmp_path):
    first, second = (run_blocking(traj_dir=str(tmp_path)) for _ in range(2))
    assert first != second and len(os.listdir(tmp_path)) == 2


@pytest.mark.parametrize("call, param", [
    (lambda: om.create_subagent_tool_server(AgentSpec("a", "d", "s"), 3), "traj_dir"),
    (lambda: om.create_subagent_tool_server(AgentSpec("a", "d", "s"), "t", b"j"), "jsonl_path"),
    (lambda: om._run_subagent_blocking("p", None, "m", "", "", "n", None), "system_prompt"),
    (lambda: om._run_subagent_blocking("p", "s", "m", "", "", "n", None, ("x",)), "tool_servers"),
])
def test_argument_kinds(call, param):
    with pytest.raises(TypeError, match=param):
        call()


def test_state_copies_the_spec_lists():
    servers = ["a"]
    spec = AgentSpec(name="n", description="", system_prompt="s", model="big", tool_servers=servers)
    h = om.create_subagent_tool_server(spec, "t")
    state = h.get_state()
    assert state.tool_servers == ["a"] and state.tool_servers is not servers
    assert (state.model, state.jsonl_path, state.mcp_servers) == ("big", "", [])
    [t] = asyncio.run(h.server.list_tools())
    assert t.description == ""
    assert om.SubagentState.__doc__ == "Lifespan state for a subagent tool server."
    h._bound_socket.close()
