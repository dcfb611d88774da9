import math
import re
import sys
import threading
import uuid

import pytest
from hypothesis import given, settings, strategies as st

import tarnwell.src.be.promptfit as pf
from tarnwell.src.be.promptfit import ContextError, ContextLimit


def fresh_key():
    return ("https://api.example/v1", "model-" + uuid.uuid4().hex)


def reference_parse(body):
    """The parsing rule written with the host's re and the exported patterns."""
    text = str(body or "")
    if not pf._CONTEXT_ERROR.search(text):
        return None

    def first(patterns):
        for p in patterns:
            m = p.search(text)
            while m:
                try:
                    return int(m.group(1))
                except ValueError:  # more digits than int() converts: no number
                    # ... and no part of it is one either
                    m = p.search(text, m.start() + 1)
                    while m and m.start() > 0 and re.match(r"\d\d", text[m.start() - 1:m.start() + 1]):
                        m = p.search(text, m.start() + 1)
        return None

    return ContextError(first(pf._LIMIT_PATTERNS), first(pf._INPUT_PATTERNS))


# --- constants and records ------------------------------------------------------

def test_constants():
    assert (pf.SAFETY_FACTOR, pf.PART_OVERHEAD_TOKENS, pf.MIN_ELIDE_TOKENS, pf.MIN_TRUNCATED_TOKENS,
            pf.UNKNOWN_LIMIT_SHRINK) == (0.9, 8, 200, 256, 0.75)
    assert pf.ELIDED_TOOL_RESULT == (
        "[Earlier tool output removed to fit the model's context window. "
        "Call the tool again if you still need this content.]")
    assert len(pf.ELIDED_TOOL_RESULT) == 116
    assert pf.TRUNCATED_NOTE == (
        "\n... [content truncated to fit the model's context window \u2014 "
        "use your tools to read the rest if you need it]")
    assert (len(pf.TRUNCATED_NOTE), len(pf.TRUNCATED_NOTE.encode())) == (107, 109)
    for p in (pf._CONTEXT_ERROR, *pf._LIMIT_PATTERNS, *pf._INPUT_PATTERNS):
        assert p.flags & re.IGNORECASE
    assert (len(pf._LIMIT_PATTERNS), len(pf._INPUT_PATTERNS)) == (3, 3)


def test_records():
    assert ContextLimit() == ContextLimit(0, 1.0) == ContextLimit(token_ratio=1.0, window=0)
    assert ContextLimit(5) != ContextLimit(5, 2.0)
    assert repr(ContextLimit(8192, 1.5)) == "ContextLimit(window=8192, token_ratio=1.5)"
    assert ContextLimit.__doc__ == "What we know about one (endpoint, model) pair's context window."
    limit = ContextLimit()
    limit.window, limit.token_ratio = 10, 2
    assert (limit.window, limit.token_ratio) == (10, 2.0)
    with pytest.raises(TypeError):
        hash(limit)

    err = ContextError(limit=100, input_tokens=None)
    assert err == ContextError(100, None)
    assert repr(err) == "ContextError(limit=100, input_tokens=None)"
    assert not isinstance(err, BaseException)
    with pytest.raises(TypeError):
        ContextError(100)


# --- parse_context_error --------------------------------------------------------

@pytest.mark.parametrize(
    "body, expected",
    [
        (None, None),
        ("", None),
        ("the limit is 4096 tokens", None),
        ("context window", (None, None)),
        ("prompt is too long: 950 tokens > 900 maximum", (900, 950)),
        ("This model's maximum context length is 8192 tokens, however your messages resulted in 9000 tokens",
         (8192, 9000)),
        ("MAXIMUM CONTEXT LENGTH IS 4096", (4096, None)),
        ("context window is 100; elsewhere the maximum context length is 200", (200, None)),
        ({"error": {"message": "maximum context length is 300"}}, (300, None)),
        (12345, None),
        # digits and letters the host's re takes for \d and ASCII letters
        ("maximum context length is \u0664\u0660\u0669\u0666", (4096, None)),
        ("prompt \u0130s too long: 12 to\u212aens", (None, 12)),
        ("maximum context length i\u017f 64", (64, None)),
    ],
)
def test_parse_context_error(body, expected):
    result = pf.parse_context_error(body)
    assert result == (None if expected is None else ContextError(*expected))


@pytest.mark.parametrize(
    "family, body, expected",
    [
        ("openai", "Error code: 400 - {'error': {'message': \"This model's maximum context length is 128000 "
                   "tokens. However, your messages resulted in 130512 tokens. Please reduce the length of the "
                   "messages.\", 'type': 'invalid_request_error', 'code': 'context_length_exceeded'}}",
         (128000, 130512)),
        ("anthropic", "status_code: 400, model_name: claude, body: {'type': 'error', 'error': {'type': "
                      "'invalid_request_error', 'message': 'prompt is too long: 210450 tokens > 200000 maximum'}}",
         (200000, 210450)),
        ("openai-compatible servers", "Requested token count exceeds the model's maximum context length of "
                                      "131072 tokens. You requested a total of 140000 tokens: 139000 tokens "
                                      "from the input messages and 1000 tokens for the completion.",
         (131072, 139000)),
        ("bedrock", "ValidationException: Input is too long for requested model.", (None, None)),
        ("mistral-style", "Prompt contains 40000 tokens, too large for model with a context window of 32768",
         (32768, None)),
        ("context length", "the context length is 8192 but 9000 tokens from the input were sent", (8192, 9000)),
        ("cohere-style", "too many tokens: total number of tokens in the prompt cannot exceed 4081", (None, None)),
    ],
)
def test_provider_error_texts(family, body, expected):
    assert pf.parse_context_error(body) == ContextError(*expected), family


@pytest.mark.parametrize(
    "body",
    [
        "Too many tokens, please wait before trying again.",
        "ThrottlingException: Too many tokens, please wait before trying again.",
        "status_code: 429, model_name: m, body: Too many input tokens",
        "Rate limit exceeded: too many tokens per minute",
        "too many tokens for your quota; try again later",
    ],
)
def test_throttling_is_not_a_context_error(body):
    assert pf.parse_context_error(body) is None


def test_throttle_words_do_not_hide_a_real_context_error():
    body = "prompt is too long: 300 tokens > 200 maximum. Too many tokens, please wait"
    assert pf.parse_context_error(body) == ContextError(200, 300)


def test_long_digit_runs():
    # A search that restarted inside a long run of digits would take minutes here.
    assert pf.parse_context_error("context window " + "1" * 300_000 + " maximum") == ContextError(None, None)
    run = "7" * 3000
    body = f"prompt is too long: {run} tokens > 5 maximum; {run}"
    assert pf.parse_context_error(body) == ContextError(5, int(run)) == reference_parse(body)


BIG = "1" * 4301


@pytest.mark.parametrize("body, expected", [
    ("maximum context length is " + BIG, ContextError(None, None)),
    ("maximum context length is " + "1" * 4300, ContextError(int("1" * 4300), None)),
    # the next place or the next pattern with a number gives it
    (f"maximum context length is {BIG}; maximum context length is 8192", ContextError(8192, None)),
    (f"maximum context length is {BIG}; context window of 4096", ContextError(4096, None)),
    (f"prompt is too long: {BIG} tokens > {BIG} maximum, 12 tokens from the input", ContextError(None, 12)),
    (f"prompt is too long: {BIG} tokens; prompt is too long: 7 tokens", ContextError(None, 7)),
    (f"prompt is too long: 9 tokens > {BIG} maximum", ContextError(None, 9)),
    ("context window " + "\u0661" * 4301 + " tokens from the input", ContextError(None, None)),
])
def test_numbers_beyond_the_integer_conversion_limit(body, expected):
    assert pf.parse_context_error(body) == expected == reference_parse(body)


def test_conversion_limit_follows_the_host_setting():
    body = "maximum context length is " + "3" * 5000
    old = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(0)
        assert pf.parse_context_error(body) == ContextError(int("3" * 5000), None)
        sys.set_int_max_str_digits(640)
        assert pf.parse_context_error("maximum context length is " + "3" * 641) == ContextError(None, None)
    finally:
        sys.set_int_max_str_digits(old)


def test_body_text_form_errors_pass_through():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        pf.parse_context_error(Unprintable())


_FRAGMENTS = [
    "maximum context length is ", "MAXIMUM context length of ", "context window is ", "context_length",
    "context length of ", "prompt is too long: ", "input is too long", "too many tokens", "too many input tokens",
    " tokens > ", " token > ", " maximum", " tokens from the input", "messages resulted in ", " tokens",
    "12", "8192", "007", "\u0664\u0662", "\uff11\uff12", "\u00b2", " ", ":", ">", "x", "\u212a", "\u0130",
    "\u0131", "\u017f", "\u00e9", "\n",
]


@given(st.lists(st.one_of(st.sampled_from(_FRAGMENTS), st.text(max_size=4)), max_size=12))
@settings(max_examples=800)
def test_parse_matches_host_re(pieces):
    body = "".join(pieces)
    lowered = body.lower()
    if any(w in lowered for w in ("wait", "rate", "429", "quota", "throttl", "per ", "slow", "try again")):
        return  # throttling texts are judged by their own rule above
    assert pf.parse_context_error(body) == reference_parse(body)


# --- the learned table ----------------------------------------------------------

def test_get_limit_of_unknown_key_stores_nothing():
    key = fresh_key()
    before = len(pf._LEARNED_LIMITS)
    assert pf.get_limit(key) == ContextLimit(0, 1.0)
    assert len(pf._LEARNED_LIMITS) == before
    assert key not in pf._LEARNED_LIMITS


@pytest.mark.parametrize("key", [["e", "m"], "em", None, type("T", (tuple,), {})(("e", "m")), ("e", 1)])
def test_keys_must_be_tuples_of_text(key):
    before = len(pf._LEARNED_LIMITS)
    with pytest.raises(TypeError):
        pf.get_limit(key)
    with pytest.raises(TypeError):
        pf.learn_limit(key, ContextError(100, 100), 10)
    assert len(pf._LEARNED_LIMITS) == before


def test_learning_sequence():
    key = fresh_key()
    pf.learn_limit(key, ContextError(8192, 9000), 6000)
    assert pf.get_limit(key) == ContextLimit(8192, 1.5)
    pf.learn_limit(key, ContextError(None, 5000), 5000)  # ratio 1.0 is smaller
    assert pf.get_limit(key) == ContextLimit(8192, 1.5)
    pf.learn_limit(key, ContextError(4096, None), 0)  # a smaller window overwrites
    assert pf.get_limit(key) == ContextLimit(4096, 1.5)
    pf.learn_limit(key, ContextError(0, 0), 0)
    assert pf.get_limit(key) == ContextLimit(4096, 1.5)
    pf.learn_limit(key, ContextError(None, 7), 3)
    assert pf.get_limit(key).token_ratio == 7 / 3


def test_learning_from_nothing_only_creates_the_entry():
    key = fresh_key()
    pf.learn_limit(key, ContextError(None, None), 123)
    assert key in pf._LEARNED_LIMITS
    assert pf._LEARNED_LIMITS[key] == ContextLimit(0, 1.0)


def test_stored_record_is_shared_with_callers():
    key = fresh_key()
    pf.learn_limit(key, ContextError(1000, None), 0)
    record = pf.get_limit(key)
    record.window = 77
    assert pf.get_limit(key).window == 77
    assert dict(pf._LEARNED_LIMITS.items())[key] == ContextLimit(77, 1.0)


def test_learn_limit_argument_errors_leave_table_alone():
    key = fresh_key()
    with pytest.raises(TypeError):
        pf.learn_limit(key, ContextError(100, 100), "10")
    with pytest.raises(TypeError):
        pf.learn_limit(key, ContextError("100", None), 10)
    assert key not in pf._LEARNED_LIMITS
    pf.learn_limit(key, ContextError(100.9, None), 10.5)  # numbers are truncated toward zero
    assert pf.get_limit(key).window == 100


def test_concurrent_learning_keeps_the_largest_ratio():
    key = fresh_key()
    ratios = [(n, 1000) for n in range(1001, 3001)]
    chunks = [ratios[k::8] for k in range(8)]

    def work(chunk):
        for n, est in chunk:
            pf.learn_limit(key, ContextError(n, n), est)
            pf.get_limit(key)

    threads = [threading.Thread(target=work, args=(c,)) for c in chunks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert pf.get_limit(key).token_ratio == 3000 / 1000


@given(st.integers(1, 2**62), st.integers(1, 2**62))
def test_learned_ratio_is_the_exact_quotient(inp, est):
    key = fresh_key()
    pf.learn_limit(key, ContextError(None, inp), est)
    assert pf.get_limit(key).token_ratio == max(1.0, inp / est)


# --- input_budget ---------------------------------------------------------------

@pytest.mark.parametrize(
    "args, expected",
    [
        ((1000, 100), 810),
        ((1000, 100, 1.25), 648),
        ((1000, 100, 0.5), 810),
        ((0, 0), 0),
        ((0, -500), 0),
        ((-5, 0), 0),
        ((1000, 2000), 0),
        ((10, 0), 9),
        ((1, 0), 0),
        ((1000.9, 100.2), 810),
        ((1000, 100, math.inf), 0),
    ],
)
def test_input_budget(args, expected):
    result = pf.input_budget(*args)
    assert result == expected and type(result) is int


@given(st.integers(-2**40, 2**40), st.integers(-2**40, 2**40), st.floats(allow_nan=False, allow_infinity=False))
def test_input_budget_matches_python_arithmetic(window, reserve, ratio):
    expected = 0 if window <= 0 else max(0, int((window - reserve) * 0.9 / max(ratio, 1.0)))
    assert pf.input_budget(window, reserve, ratio) == expected


@pytest.mark.parametrize("args", [("1000", 0), (1000, None), (1000, 0, "1.0")])
def test_input_budget_refuses_non_numbers(args):
    with pytest.raises(TypeError):
        pf.input_budget(*args)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("parse_context_error", "Return the context-length details in a provider error body, or None."),
        ("input_budget", "Input tokens (in our tokenizer) a request may use, or 0 if unknown."),
        ("estimate_tokens", "Estimate the input tokens of a pydantic-ai message history."),
        ("_part_text", "The text a part contributes to the request, or None if not textual."),
    ],
)
def test_documentation_texts(name, doc):
    assert getattr(pf, name).__doc__ == doc


def test_fit_messages_documentation_and_keywords():
    assert pf.fit_messages.__doc__.startswith("Return *messages* trimmed to about *budget* input tokens.")
    assert "same list object" in pf.fit_messages.__doc__
    assert pf.input_budget(window=1000, max_output_tokens=100, token_ratio=1.25) == 648
    with pytest.raises(TypeError):
        pf.fit_messages([])
