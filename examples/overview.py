"""Imports every compiled module and shows the main jobs of those that are built."""
import importlib
import json
import os
import sys
import tempfile
import time

MODULES = [
    "orv.provider", "orv._pty", "orv._menu", "orv.providers.claude_code", "orv.providers.codex",
    "orv.providers.opencode", "orv.pricing", "orv.quicktally", "orv.mcp", "orv.toolkit",
    "orv.auth.collector", "orv.auth.status", "tarnwell.src.be.pagebinder", "tarnwell.src.be.promptfit",
    "tarnwell.src.be.updater.deltascan", "tarnwell.src.be.updater.arbormend",
    "tarnwell.src.be.updater.ownership", "tarnwell.mcp.workspace",
]

PROVIDERS = [
    ("orv.providers.claude_code", "ClaudeCodeProvider"),
    ("orv.providers.codex", "CodexProvider"),
    ("orv.providers.opencode", "OpencodeProvider"),
]


def main() -> None:
    loaded = {}
    for name in MODULES:
        try:
            loaded[name] = importlib.import_module(name)
            print(f"  loaded   {name}")
        except ImportError as e:
            print(f"  missing  {name} ({e})")
    print()
    for module, cls in PROVIDERS:
        if module not in loaded:
            continue
        health = getattr(loaded[module], cls)().check_health()
        where = health.binary_path or "not installed"
        print(f"{health.provider:12} {where:40} auth={health.auth}")

    if "orv.providers.claude_code" in loaded:
        show_claude_turn(loaded["orv.providers.claude_code"])

    if "orv.auth.status" in loaded:
        show_auth_status(loaded["orv.auth.collector"], loaded["orv.auth.status"])


def show_claude_turn(claude_code) -> None:
    """Sends one message to the fake `claude` program of the tests (offline) and prints the turn."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    fakes = os.path.join(root, "tests", "fakes")
    stream = os.path.join(root, "tests", "fixtures", "agent-streams", "claude", "tool-read.jsonl")
    with tempfile.TemporaryDirectory() as state:
        with open(os.path.join(state, "script.json"), "w") as f:
            json.dump([{"stdout_file": stream}], f)
        saved = {k: os.environ.get(k) for k in ("PATH", "FAKE_CLAUDE_DIR", "FAKE_PYTHON")}
        os.environ["PATH"] = fakes + os.pathsep + os.environ.get("PATH", "")
        os.environ["FAKE_CLAUDE_DIR"] = state
        os.environ["FAKE_PYTHON"] = sys.executable
        try:
            session = claude_code.ClaudeCodeProvider().start_session([], model="claude-sonnet-4-5")
            turn = session.send("What does hello.txt say?")
            session.end()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
    print()
    print(f"claude_code turn: {turn.result!r}")
    for call in turn.tool_calls:
        print(f"  tool {call.name} {call.arguments} -> {call.output!r}")
    u = turn.usage
    print(f"  usage: {u.input_tokens} in, {u.output_tokens} out, {u.cache_read_tokens} cache read, "
          f"{u.cache_write_tokens} cache write, ${u.cost_usd}, {turn.duration_ms} ms")


def show_auth_status(collector, status) -> None:
    """Stages one agent's credentials from a throwaway home and prints their status."""
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".claude"))
        expires = int((time.time() + 5 * 3600) * 1000)
        with open(os.path.join(home, ".claude", ".credentials.json"), "w") as f:
            json.dump({"claudeAiOauth": {"expiresAt": expires}}, f)
        with open(os.path.join(home, ".claude.json"), "w") as f:
            json.dump({"theme": "dark"}, f)
        print()
        auth_dir = collector.setup(["claude"], home, os.path.join(tmp, "auth"))
        print()
        status.status(auth_dir=auth_dir)


if __name__ == "__main__":
    main()
