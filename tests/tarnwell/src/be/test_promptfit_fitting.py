import copy
import gc
import sys
import threading
import dataclasses
import warnings

import pytest
from hypothesis import given, settings, strategies as st
from pydantic_ai.messages import (
    ImageUrl,
    ModelRequest,
    ModelResponse,
    RetryPromptPart,
    SystemPromptPart,
    TextPart,
    ToolCallPart,
    ToolReturnPart,
    UserPromptPart,
)

import tarnwell.src.be.promptfit as pf
from tarnwell.src.be.promptfit import fit_messages, estimate_tokens

NOTE = pf.TRUNCATED_NOTE

# Copies of RetryPromptPart, made as the Parts ask, warn about the class itself.
pytestmark = pytest.mark.filterwarnings("ignore:.*RetryPromptPart.*is deprecated")


@pytest.fixture
def zeds(monkeypatch):
    """Counts the letter z only: parts filled with z have size 8 + len(text), and
    the notes (which hold no z) cost nothing, so the arithmetic is exact."""
    monkeypatch.setattr(pf, "count_tokens", lambda text: text.count("z"))


@pytest.fixture
def chars(monkeypatch):
    """One token per character, so sizes can be set exactly: size = 8 + len(text)."""
    calls = []

    def count(text):
        calls.append(text)
        return len(text)

    monkeypatch.setattr(pf, "count_tokens", count)
    return calls


def retry_part(content):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return RetryPromptPart(content, tool_name="t", tool_call_id="r")


def ret(size, name="t", call_id="c", fill="z"):
    """A tool result of the given size in the chars counter."""
    return ToolReturnPart(tool_name=name, content=fill * (size - 8), tool_call_id=call_id)


def user(size, fill="z"):
    return UserPromptPart(fill * (size - 8))


def snapshot(history):
    """What the caller holds: message and part identities and a deep copy of their values."""
    return [(m, list(m.parts), [copy.deepcopy(p) for p in m.parts]) for m in history]


def assert_untouched(history, snap):
    for m, (orig, parts, values) in zip(history, snap):
        assert m is orig
        assert list(m.parts) == parts and all(a is b for a, b in zip(m.parts, parts))
        assert list(m.parts) == values


# --- text and size of parts -----------------------------------------------------

@pytest.mark.parametrize(
    "part, text",
    [
        (ToolReturnPart(tool_name="t", content="out", tool_call_id="c"), "out"),
        (ToolReturnPart(tool_name="t", content={"a": [1, 2]}, tool_call_id="c"), '{"a":[1,2]}'),
        (ToolCallPart("f", {"path": "a.py"}, "c"), '{"path":"a.py"}'),
        (UserPromptPart("hello"), "hello"),
        (UserPromptPart(["a", "b"]), "a\nb"),
        (TextPart("answer"), "answer"),
        (SystemPromptPart("be brief"), "be brief"),
        (retry_part("try again"), "try again"),
    ],
)
def test_part_text(part, text):
    assert pf._part_text(part) == text


def test_part_text_of_sequences_and_missing_content():
    @dataclasses.dataclass
    class Seq:
        content: object

    class Bare:
        pass

    assert pf._part_text(Seq(["a", 1, "b"])) == "a\nb"
    assert pf._part_text(Seq(("a",))) == "a"
    assert pf._part_text(Seq([1, 2])) == ""
    assert pf._part_text(Seq(5)) is None
    assert pf._part_text(Bare()) is None
    assert pf._part_tokens(Bare()) == 8
    assert pf._part_tokens(Seq([1])) == 8  # empty text: the counter is not called


def test_part_tokens_uses_the_host_counter(chars):
    assert pf._part_tokens(UserPromptPart("abcd")) == 12
    assert chars == ["abcd"]


def test_accessor_giving_no_text_is_refused():
    class Odd(ToolReturnPart):
        def model_response_str(self, **kw):
            return 5

    with pytest.raises(TypeError):
        pf._part_text(Odd(tool_name="t", content="x", tool_call_id="c"))


@pytest.mark.parametrize(
    "args, expected",
    [
        (("", 10, 5), NOTE),
        (("abcdef", 10, 0), NOTE),
        (("abcdef", 4, 2), "abc" + NOTE),
        (("abcdef", 4, 9), "abcdef" + NOTE),
        (("abcdef", 0, 1), "abcdef" + NOTE),  # tokens below 1 count as 1
        (("abcdef", 4, -3), NOTE),
        (("\u00e9\u00e9\u00e9\u00e9", 4, 2), "\u00e9\u00e9" + NOTE),
        (("a\ud800bc", 4, 2), "a\ud800" + NOTE),
        (("abcdef", 4.9, 2.9), "abc" + NOTE),
    ],
)
def test_truncate(args, expected):
    assert pf._truncate(*args) == expected


@given(st.text(max_size=50), st.integers(-2**62, 2**62), st.integers(-2**62, 2**62))
@settings(max_examples=400)
def test_truncate_matches_python(text, tokens, keep):
    keep_chars = max(0, int(len(text) * keep / max(tokens, 1)))
    assert pf._truncate(text, tokens, keep) == text[:keep_chars] + NOTE


@given(st.integers(1, 3000), st.integers(1, 2**62), st.integers(0, 2**20))
@settings(max_examples=400)
def test_truncate_rounds_like_python_near_whole_characters(length, tokens, shortfall):
    # keep_tokens just below tokens puts the quotient a hair under the length,
    # where a division rounded twice would keep one character too many.
    keep = max(tokens - shortfall, 0)
    keep_chars = max(0, int(length * keep / max(tokens, 1)))
    assert pf._truncate("y" * length, tokens, keep) == "y" * min(keep_chars, length) + NOTE


def test_truncate_argument_kinds():
    class S(str):
        pass

    with pytest.raises(TypeError):
        pf._truncate(S("abc"), 1, 1)
    with pytest.raises(TypeError):
        pf._truncate(b"abc", 1, 1)
    with pytest.raises(TypeError):
        pf._truncate("abc", "1", 1)


def test_estimate_tokens_counts_every_part(chars):
    history = [
        ModelRequest(parts=[SystemPromptPart("sys"), UserPromptPart("hello")]),
        ModelResponse(parts=[TextPart(""), ToolCallPart("f", {}, "c")]),
        ModelRequest(parts=[ToolReturnPart(tool_name="f", content="ok", tool_call_id="c")]),
    ]
    assert estimate_tokens(history) == (8 + 3) + (8 + 5) + 8 + (8 + 2) + (8 + 2)
    assert estimate_tokens([]) == 0
    with pytest.raises(TypeError):
        estimate_tokens(tuple(history))


# --- fit_messages: when nothing changes -----------------------------------------

def big_history():
    return [ModelRequest(parts=[ret(5000)]), ModelRequest(parts=[user(5000)])]


@pytest.mark.parametrize("budget", [0, -10, 0.9, 10**9])
def test_same_list_when_nothing_to_do(zeds, budget):
    history = big_history()
    assert fit_messages(history, budget) is history


def test_empty_history_and_argument_kinds(zeds):
    empty = []
    assert fit_messages(empty, 100) is empty
    with pytest.raises(TypeError):
        fit_messages(tuple(big_history()), 100)
    with pytest.raises(TypeError):
        fit_messages(type("L", (list,), {})(big_history()), 100)
    with pytest.raises(TypeError):
        fit_messages(big_history(), "100")


def test_nothing_elidable_or_truncatable_returns_same_list(zeds):
    history = [
        ModelResponse(parts=[TextPart("t" * 900)]),
        ModelRequest(parts=[UserPromptPart(["x" * 900])]),
        ModelRequest(parts=[SystemPromptPart("s" * 900)]),
    ]
    assert fit_messages(history, 100) is history


# --- phase 1 --------------------------------------------------------------------

def test_oldest_tool_results_are_elided_only_as_needed(zeds):
    note = pf._part_tokens(ToolReturnPart(tool_name="", content=pf.ELIDED_TOOL_RESULT, tool_call_id=""))
    history = [
        ModelRequest(parts=[user(50)]),
        ModelRequest(parts=[ret(1000, call_id="a")]),
        ModelResponse(parts=[ToolCallPart("t", {}, "b")]),
        ModelRequest(parts=[ret(1000, call_id="b"), ret(1000, call_id="c")]),
        ModelRequest(parts=[user(50)]),
    ]
    snap = snapshot(history)
    total = estimate_tokens(history)
    out = fit_messages(history, total - 1500)
    assert_untouched(history, snap)
    assert out is not history and len(out) == len(history)
    assert [p.content for p in out[1].parts] == [pf.ELIDED_TOOL_RESULT]
    assert out[3].parts[0].content == pf.ELIDED_TOOL_RESULT
    assert out[3].parts[1] is history[3].parts[1]  # the budget was met before it
    assert out[3].parts[0].tool_call_id == "b" and out[3].parts[0].tool_name == "t"
    assert out[0] is history[0] and out[2] is history[2] and out[4] is history[4]
    assert out[1] is not history[1] and isinstance(out[1], ModelRequest)
    assert estimate_tokens(out) == total - 2 * (1000 - note)


@pytest.mark.parametrize("size, elided", [(200, False), (201, True)])
def test_elide_threshold(zeds, size, elided):
    history = [ModelRequest(parts=[ret(size)]), ModelRequest(parts=[user(20)])]
    out = fit_messages(history, 30)
    assert (out is not history) == elided
    if elided:
        assert out[0].parts[0].content == pf.ELIDED_TOOL_RESULT


def test_last_message_is_never_elided_but_may_be_truncated(zeds):
    history = [ModelRequest(parts=[user(20)]), ModelRequest(parts=[ret(2000)])]
    out = fit_messages(history, 1000)
    part = out[1].parts[0]
    assert part.content != pf.ELIDED_TOOL_RESULT
    assert part.content.endswith(NOTE)
    assert out[0] is history[0]


def test_tool_result_outside_a_request_is_truncated_not_elided(zeds):
    history = [ModelResponse(parts=[ret(2000)]), ModelRequest(parts=[user(20)])]
    out = fit_messages(history, 1000)
    assert out[0].parts[0].content.endswith(NOTE)
    assert isinstance(out[0], ModelResponse)


# --- phase 2 --------------------------------------------------------------------

@pytest.mark.parametrize("size, truncated", [(264, False), (265, True)])
def test_truncation_threshold(zeds, size, truncated):
    history = [ModelRequest(parts=[user(size)])]
    out = fit_messages(history, 8)
    assert (out is not history) == truncated
    if truncated:
        assert out[0].parts[0].content == "z" * 256 + NOTE


def test_truncation_keeps_the_share_that_meets_the_budget(zeds):
    text = "z" * 300 + "a" * 300 + "z" * 300  # 600 tokens in 900 characters
    part = UserPromptPart(text)  # size 608
    history = [ModelRequest(parts=[part, user(392)])]  # total 1000
    out = fit_messages(history, 900)
    assert out[0].parts[0].content == pf._truncate(text, 600, 500) == text[:750] + NOTE
    assert out[0].parts[1] is history[0].parts[1]


def test_truncation_floor(zeds):
    text = "z" * 500
    history = [ModelRequest(parts=[UserPromptPart(text), user(492)])]  # 508 + 492 = 1000
    out = fit_messages(history, 700)
    assert out[0].parts[0].content.startswith("z" * 256 + NOTE)


@pytest.mark.parametrize(
    "history, first",
    [
        ([ModelRequest(parts=[user(400)]), ModelRequest(parts=[user(400)])], (1, 0)),
        ([ModelRequest(parts=[user(400), user(400)])], (0, 1)),
        ([ModelRequest(parts=[user(401)]), ModelRequest(parts=[user(400)])], (0, 0)),
        ([ModelResponse(parts=[ret(400)]), ModelRequest(parts=[user(400), retry_part("z" * 392)])], (1, 1)),
    ],
)
def test_largest_then_latest_is_truncated_first(zeds, history, first):
    total = estimate_tokens(history)
    out = fit_messages(history, total - 50)
    i, j = first
    changed = [(a, b) for a, m in enumerate(out) for b, p in enumerate(m.parts) if p is not history[a].parts[b]]
    assert changed == [first]
    assert out[i].parts[j].content.endswith(NOTE)


def test_truncation_that_gains_nothing_changes_nothing(chars):
    # An excess of 10 tokens is smaller than the note costs.
    history = [ModelRequest(parts=[user(1000)])]
    assert fit_messages(history, 990) is history


def test_floor_then_next_largest(zeds):
    history = [ModelRequest(parts=[user(3000)]), ModelRequest(parts=[user(1000)])]
    out = fit_messages(history, 600)
    assert [pf._part_tokens(m.parts[0]) for m in out] == [264, 336]


@pytest.mark.parametrize(
    "part",
    [
        UserPromptPart(["x" * 900]),
        TextPart("x" * 900),
        SystemPromptPart("x" * 900),
        ToolCallPart("t", {"x": "x" * 900}, "c"),
        ToolReturnPart(tool_name="t", content={"x": "x" * 900}, tool_call_id="c"),
    ],
)
def test_only_text_of_the_three_kinds_is_truncated(zeds, part):
    history = [ModelRequest(parts=[part])]
    assert fit_messages(history, 100) is history


def test_retry_prompt_and_tool_result_text_are_truncated(zeds):
    history = [ModelResponse(parts=[retry_part("z" * 900)]), ModelRequest(parts=[ret(900)])]
    out = fit_messages(history, 900)
    assert all(m.parts[0].content.endswith(NOTE) for m in out)
    assert isinstance(out[0].parts[0], RetryPromptPart)
    assert out[0].parts[0].tool_call_id == "r"


def test_errors_from_the_counter_pass_through_and_leave_history(monkeypatch):
    history = big_history()
    snap = snapshot(history)
    calls = []

    def failing(text):
        calls.append(text)
        if len(calls) == 3:  # the note, after both parts were measured
            raise RuntimeError("counter failed")
        return len(text)

    monkeypatch.setattr(pf, "count_tokens", failing)
    with pytest.raises(RuntimeError, match="counter failed"):
        fit_messages(history, 100)
    assert_untouched(history, snap)


def test_counter_calls(chars):
    history = [
        ModelRequest(parts=[ret(1000)]),
        ModelRequest(parts=[user(20)]),
        ModelRequest(parts=[user(2000)]),
    ]
    fit_messages(history, 600)
    texts = [h.parts[0].content for h in history]
    # every part once, then the note, then each truncation once
    assert chars[:3] == texts
    assert chars[3] == pf.ELIDED_TOOL_RESULT
    assert all(t.endswith(NOTE) for t in chars[4:]) and len(chars) >= 5


def test_real_counter_history():
    # A history from the host's own counter: a long agent run with large tool results.
    history = [ModelRequest(parts=[SystemPromptPart("You write docs."), UserPromptPart("Document the repo.")])]
    for k in range(30):
        history.append(ModelResponse(parts=[TextPart(f"step {k}"), ToolCallPart("read", {"path": f"f{k}.py"}, f"c{k}")]))
        history.append(ModelRequest(parts=[ToolReturnPart(tool_name="read", content="def f():\n    return 1\n" * 200,
                                                          tool_call_id=f"c{k}")]))
    total = estimate_tokens(history)
    budget = pf.input_budget(total // 3, 1000)
    out = fit_messages(history, budget)
    assert estimate_tokens(out) <= budget
    assert [m.parts[-1].tool_call_id for m in out[2::2]] == [f"c{k}" for k in range(30)]
    assert out[-1] is history[-1]


# --- against the rule written out in Python -------------------------------------

def reference_fit(messages, budget):
    if budget <= 0 or not messages:
        return messages
    parts = [list(m.parts) for m in messages]
    sizes = [[pf._part_tokens(p) for p in ps] for ps in parts]
    total = sum(map(sum, sizes))
    if total <= budget:
        return messages
    changed = set()
    note = pf._part_tokens(ToolReturnPart(tool_name="", content=pf.ELIDED_TOOL_RESULT, tool_call_id=""))
    for i in range(len(messages) - 1):
        if total <= budget:
            break
        if not isinstance(messages[i], ModelRequest):
            continue
        for j, p in enumerate(parts[i]):
            if total <= budget:
                break
            if isinstance(p, ToolReturnPart) and sizes[i][j] > 200:
                parts[i][j] = dataclasses.replace(p, content=pf.ELIDED_TOOL_RESULT)
                total -= sizes[i][j] - note
                sizes[i][j] = note
                changed.add(i)
    while total > budget:
        cands = [(sizes[i][j], i, j) for i in range(len(parts)) for j, p in enumerate(parts[i])
                 if isinstance(p, (ToolReturnPart, UserPromptPart, RetryPromptPart))
                 and isinstance(p.content, str) and sizes[i][j] > 264]
        if not cands:
            break
        size, i, j = max(cands)
        keep = max(size - (total - budget) - 8, 256)
        new = dataclasses.replace(parts[i][j], content=pf._truncate(parts[i][j].content, size - 8, keep))
        new_size = pf._part_tokens(new)
        if new_size >= size:
            break
        parts[i][j] = new
        total -= size - new_size
        sizes[i][j] = new_size
        changed.add(i)
    if not changed:
        return messages
    return [dataclasses.replace(m, parts=parts[i]) if i in changed else m for i, m in enumerate(messages)]


_part = st.one_of(
    st.builds(lambda n, s: ToolReturnPart(tool_name="t", content="w " * n, tool_call_id=f"c{s}"),
              st.integers(0, 700), st.integers(0, 5)),
    st.builds(lambda n: UserPromptPart("u " * n), st.integers(0, 700)),
    st.builds(lambda n: TextPart("t " * n), st.integers(0, 300)),
    st.builds(lambda n: ToolCallPart("t", {"a": "x " * n}, "c"), st.integers(0, 100)),
    st.builds(lambda n: UserPromptPart(["v " * n, ImageUrl(url="https://example.com/a.png")]), st.integers(0, 300)),
)
_message = st.builds(lambda req, ps: ModelRequest(parts=ps) if req else ModelResponse(parts=ps),
                     st.booleans(), st.lists(_part, max_size=4))


@given(st.lists(_message, max_size=8), st.integers(-10, 3000))
@settings(max_examples=300, deadline=None)
def test_fit_matches_the_rule(history, budget):
    snap = snapshot(history)
    out = fit_messages(history, budget)
    expected = reference_fit(history, budget)
    assert_untouched(history, snap)
    assert (out is history) == (expected is history)
    assert out == expected
    for got, want, orig in zip(out, expected, history):
        assert (got is orig) == (want is orig)
        for gp, wp, op in zip(got.parts, want.parts, orig.parts):
            assert (gp is op) == (wp is op)


def test_repeated_calls_hold_no_references(zeds):
    history = [ModelRequest(parts=[ret(1000)]), ModelResponse(parts=[TextPart("ok")]),
               ModelRequest(parts=[user(2000), ret(300)])]
    watched = [history, *history, *(p for m in history for p in m.parts)]
    before = [sys.getrefcount(x) for x in watched]
    for _ in range(300):
        out = fit_messages(history, 500)
    del out
    gc.collect()
    assert [sys.getrefcount(x) for x in watched] == before


def test_calls_from_several_threads(zeds):
    history = [ModelRequest(parts=[ret(1000 + k)]) for k in range(50)] + [ModelRequest(parts=[user(3000)])]
    expected = fit_messages(history, 4000)
    results = [None] * 8

    def work(k):
        for _ in range(20):
            results[k] = fit_messages(history, 4000)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)
