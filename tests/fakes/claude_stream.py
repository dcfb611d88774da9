"""Helpers for driving the fake `claude` program (tests/fakes/claude)."""
import json
from pathlib import Path

FAKES = Path(__file__).resolve().parent
FIXTURES = FAKES.parent / "fixtures" / "agent-streams" / "claude"


class FakeClaude:
    """Scripts the fake `claude` on PATH and reads back what it was given."""

    def __init__(self, state: Path):
        self.state = state

    def script(self, *steps):
        (self.state / "script.json").write_text(json.dumps(list(steps)))

    def reply(self, *events, rc=0, **extra):
        """One step whose standard output is the given events, one per line."""
        return dict(stdout="".join(json.dumps(e) + "\n" for e in events), rc=rc, **extra)

    @property
    def calls(self):
        path = self.state / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]


# Events in the shape the program prints them.
def init(model="m-init"):
    return {"type": "system", "subtype": "init", "model": model}


def text(*texts):
    return {"type": "assistant", "message": {"content": [{"type": "text", "text": t} for t in texts]}}


def tool_use(tid, name="Read", args=None):
    item = {"type": "tool_use", "id": tid, "name": name, "input": args if args is not None else {}}
    return {"type": "assistant", "message": {"content": [item]}}


def tool_result(tid, content, is_error=False):
    return {"type": "user", "message": {"content": [
        {"type": "tool_result", "tool_use_id": tid, "content": content, "is_error": is_error}]}}


def result(is_error=False, subtype="success", cost=0.01, duration=1234, **usage):
    u = {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 3,
         "cache_creation_input_tokens": 2}
    u.update(usage)
    return {"type": "result", "is_error": is_error, "subtype": subtype, "usage": u,
            "total_cost_usd": cost, "duration_ms": duration}
