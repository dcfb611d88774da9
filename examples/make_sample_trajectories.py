"""Writes the sample trajectories under examples/trajectories/ with the host's trajectory writer.

The files are committed; run this again only to change them:
    PYTHONPATH=python .venv/bin/python examples/make_sample_trajectories.py
"""
import json
import pathlib

from orv.models import TextBlock, ToolUse, Trajectory, Turn, UsageStats, write_trajectory
from orv.pricing import compute_cost

ROOT = pathlib.Path(__file__).resolve().parent / "trajectories"


def turn(prompt, answer, usage, tool_output=""):
    blocks = []
    if tool_output:
        tool = ToolUse(id="call_1", name="read_file", arguments={"path": "src/main.cpp"})
        tool.output = tool_output
        blocks.append(tool)
    blocks.append(TextBlock(text=answer))
    return Turn(input=prompt, output=blocks, usage=usage, duration_ms=4200)


def priced(agent, model, **counts):
    usage = UsageStats(**counts)
    usage.cost_usd = compute_cost(agent, model, usage)
    return usage


def session(agent, model, session_id, turns, *, limited=False, extra=None):
    usage = UsageStats()
    for t in turns:
        usage = usage + t.usage
    traj = Trajectory(agent=agent, model=model, session_id=session_id, created_at="2026-12-17T09:00:00+00:00",
                      system_prompt="You document the repository.", reasoning="medium", turns=turns,
                      usage=usage, duration_ms=sum(t.duration_ms for t in turns), metadata={})
    traj.completed_at = "2026-12-17T09:12:30+00:00"
    traj.usage_limited = limited
    traj.total_usage = usage + extra if extra else usage
    return traj


def main():
    source = "".join(f"int step_{i}(int x) {{ return x * {i} + 1; }}\n" for i in range(600))
    claude_usage = UsageStats(input_tokens=1_820, output_tokens=940, cache_read_tokens=24_000,
                              cache_write_tokens=3_100, cost_usd=0.0412)
    trajectories = {
        "sessions/3f2a9c1e/trajectory.json": session("claude_code", "claude-sonnet-4-5", "3f2a9c1e", [
            turn("Summarise the build system.", "CMake builds one module per folder.", claude_usage)]),
        "sessions/7b41d0aa/trajectory.json": session("codex", "gpt-5.5", "7b41d0aa", [
            turn("Read src/main.cpp and describe it.", "It defines 600 small step functions.",
                 priced("codex", "gpt-5.5", input_tokens=9_500, output_tokens=1_200, cache_read_tokens=3_000),
                 tool_output=source),
            turn("Write the page.", "Done: docs/main.md.",
                 priced("codex", "gpt-5.5", input_tokens=2_100, output_tokens=2_600, cache_read_tokens=11_000))]),
        "sessions/c09e5512/trajectory.json": session("opencode", "openai/gpt-5.4-mini", "c09e5512", [
            turn("Update the overview page.", "You have hit your usage limit. Retry after 1800 seconds.",
                 priced("opencode", "openai/gpt-5.4-mini", input_tokens=4_000, output_tokens=150))], limited=True),
        "imported/nightly.traj.json": session("codex", "gpt-5.3-codex", "nightly-12", [
            turn("Refresh every module page.", "Refreshed 14 pages.",
                 priced("codex", "gpt-5.3-codex", input_tokens=40_000, output_tokens=8_000,
                        cache_read_tokens=120_000))],
            extra=priced("codex", "gpt-5.3-codex", input_tokens=15_000, output_tokens=3_000)),
    }
    for rel, traj in trajectories.items():
        path = ROOT / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        write_trajectory(traj, path)

    # Written without indentation by another tool: read through the full parse.
    compact = session("opencode", "anthropic/claude-haiku-4-5", "compact-1", [
        turn("List the modules.", "Seven modules.",
             priced("opencode", "anthropic/claude-haiku-4-5", input_tokens=3_000, output_tokens=400))])
    (ROOT / "imported" / "compact.traj.json").write_text(json.dumps(compact.to_dict()) + "\n")
    # Noise a scan must pass over: an empty trajectory and a file of another kind.
    (ROOT / "sessions" / "0000dead").mkdir(parents=True, exist_ok=True)
    (ROOT / "sessions" / "0000dead" / "trajectory.json").write_text("")
    (ROOT / "notes.json").write_text(json.dumps({"note": "not a trajectory"}) + "\n")


if __name__ == "__main__":
    main()
