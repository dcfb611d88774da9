"""Time of fit_messages on long agent histories, against the counting floor.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/promptfit_fit.py [--messages N] [--repeat R]

A history of N messages is a long agent run: model responses with a short
text and a tool call, requests holding large tool results, user prompts now
and then, and a large tool result in the last message. Two budgets:

- "elide+truncate": half the history's size; the oldest tool results are
  elided and the last message's tool result is truncated;
- "truncate all": far below what the history can reach; every old tool
  result is elided and every user prompt and the last tool result are cut
  down to the floor, one truncation per candidate.

The floor, measured in the same run, is one pass of the host's count_tokens
over every part's text (the texts taken beforehand). Each scenario is also
run at N/4, N/2 and N messages so that a cost growing faster than the number
of parts shows as a rising time per message. Figures are ratios from one run
on one machine; these machines are noisy.
"""
import argparse
import statistics
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python")]

from pydantic_ai.messages import (  # noqa: E402
    ModelRequest,
    ModelResponse,
    TextPart,
    ToolCallPart,
    ToolReturnPart,
    UserPromptPart,
)

import tarnwell.src.be.promptfit as pf  # noqa: E402
from tarnwell.src.be.utils import count_tokens  # noqa: E402

SOURCE = "def handler(request):\n    value = request.args.get('key', 42)\n    return {'ok': value}\n"


def history(n):
    msgs = [ModelRequest(parts=[UserPromptPart("Document the repository. " * 40)])]
    k = 0
    while len(msgs) < n - 1:
        msgs.append(ModelResponse(parts=[TextPart(f"Reading file {k}."),
                                          ToolCallPart("read_file", {"path": f"src/m{k}.py"}, f"call{k}")]))
        parts = [ToolReturnPart(tool_name="read_file", content=SOURCE * (20 + k % 60), tool_call_id=f"call{k}")]
        if k % 10 == 0:
            parts.append(UserPromptPart("Also explain how this module is used. " * (20 + k % 30)))
        msgs.append(ModelRequest(parts=parts))
        k += 1
    msgs.append(ModelRequest(parts=[ToolReturnPart(tool_name="read_file", content=SOURCE * 3000,
                                                   tool_call_id="last")]))
    return msgs[:n]


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def after_eliding(msgs):
    """Size of the history once every old tool result is elided."""
    note = pf._part_tokens(ToolReturnPart(tool_name="", content=pf.ELIDED_TOOL_RESULT, tool_call_id=""))
    size = 0
    for i, m in enumerate(msgs):
        for p in m.parts:
            t = pf._part_tokens(p)
            old_result = i < len(msgs) - 1 and isinstance(m, ModelRequest) and isinstance(p, ToolReturnPart)
            size += note if old_result and t > pf.MIN_ELIDE_TOKENS else t
    return size


def run(n, repeat, counter):
    msgs = history(n)
    texts = [t for m in msgs for p in m.parts if (t := pf._part_text(p))]
    floor, _ = best_of(lambda: [counter(t) for t in texts], repeat)
    last = pf._part_tokens(msgs[-1].parts[0])
    rows = []
    for name, budget in (("elide+truncate", after_eliding(msgs) - last // 2), ("truncate all", 1000)):
        out = pf.fit_messages(msgs, budget)
        cut = sum(1 for m in out for p in m.parts if isinstance(getattr(p, "content", None), str)
                  and p.content.endswith(pf.TRUNCATED_NOTE))
        elided = sum(1 for m in out for p in m.parts if getattr(p, "content", None) == pf.ELIDED_TOOL_RESULT)
        best, median = best_of(lambda: pf.fit_messages(msgs, budget), repeat)
        rows.append((name, n, sum(len(m.parts) for m in msgs), elided, cut, best, median, floor))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    # The host's counter, and a nearly free one that leaves our own cost in view.
    for label, counter in (("host count_tokens", count_tokens), ("len(text) // 4", lambda t: len(t) // 4)):
        pf.count_tokens = counter
        print(f"\ncounter: {label}")
        print(f"{'scenario':16} {'messages':>8} {'parts':>6} {'elided':>6} {'cut':>5} "
              f"{'best ms':>8} {'median':>8} {'floor ms':>8} {'ratio':>6} {'us/msg':>7}")
        for n in (args.messages // 4, args.messages // 2, args.messages):
            for name, msgs, parts, elided, cut, best, median, floor in run(n, args.repeat, counter):
                print(f"{name:16} {msgs:8} {parts:6} {elided:6} {cut:5} {best * 1e3:8.1f} {median * 1e3:8.1f} "
                      f"{floor * 1e3:8.1f} {best / floor:6.2f} {best / msgs * 1e6:7.1f}")


if __name__ == "__main__":
    main()
