"""Usage-limit detection and reset times, checked against Python's re and datetime."""
from datetime import datetime, timedelta

import pytest
from hypothesis import given, settings, strategies as st

import orv.providers.codex as codex

DAY = datetime(2026, 3, 10)


def at(h, m, s=0, us=0):
    return DAY.replace(hour=h, minute=m, second=s, microsecond=us)


LIMIT = "You've hit your usage limit. {}"


@pytest.mark.parametrize("clock,now,minutes", [
    ("try again at 3:47 PM", at(15, 0), 52),
    ("try again at 3:47 PM", at(15, 0, 30), 51),
    ("try again at 3:47 PM", at(15, 47), 1445),          # reset equal to now: tomorrow
    ("try again at 3:47 PM", at(16, 0), 1432),
    ("try again at 12:15 AM", at(23, 50), 30),
    ("try again at 12:15 PM", at(11, 50), 30),
    ("try again at 9:05 am", at(9, 0), 10),
    ("TRY AGAIN AT 9:05 Am", at(9, 0), 10),
    ("Try again at 9:05am", at(9, 0), 10),
    ("try again at\u00a0\u30009:05 PM", at(21, 0), 10),  # Unicode white space, as re's \s
    ("try again at \u0669:\u0660\u0665 PM", at(21, 0), 10),  # Arabic-Indic digits, as re's \d
    ("try again at 1:00 PM or try again at 2:00 PM", at(12, 0), 65),  # the first one counts
    ("try again at 3 PM", at(12, 0), None),
    ("try again at 15:00", at(12, 0), None),
    ("try again at 13:05 PM", at(12, 0), None),          # no such clock time
    ("try again at 9:75 AM", at(12, 0), None),
    ("try again at 24:00 AM", at(12, 0), None),
    ("try again at 123:45 PM", at(12, 0), None),
])
def test_reset_minutes(clock, now, minutes):
    assert codex._parse_codex_reset_minutes(LIMIT.format(clock), now=now) == minutes


@pytest.mark.parametrize("text,minutes", [
    ("Rate limited; try again later", None),
    ("Rate limited, try again at 3:47 PM", None),        # a time without a usage limit is not read
    ("You've hit your usage limit.", 60),
    ("USAGE LIMIT reached", 60),
    ("usage-limit reached", None),
    ("usage  limit", None),
    ("You've hit your usage limit, try again at 13:05 PM.", 60),
])
def test_detection_without_a_readable_reset_time(text, minutes):
    assert codex.detect_codex_usage_limit(text) == minutes


def test_detection_with_a_reset_time_uses_the_clock():
    now = datetime.now()
    target = now + timedelta(minutes=90)
    text = LIMIT.format(f"try again at {target.strftime('%I:%M %p')}")
    assert codex.detect_codex_usage_limit(text) in (94, 95)


def test_session_reads_the_turn_answer():
    from orv.models import TextBlock, Turn
    s = codex.CodexSession([])
    assert s.detect_usage_limit(Turn(input="x", output=[TextBlock(text="You've hit your usage limit.")])) == 60
    assert s.detect_usage_limit(Turn(input="x", output=[TextBlock(text="all done")])) is None


def reference_minutes(text, now):
    """The reset-time rule written with Python's own re and datetime."""
    m = codex._CODEX_LIMIT_RE.search(text)
    if not m:
        return None
    hour, minute, half = int(m.group(1)), int(m.group(2)), m.group(3).lower()
    if half == "am" and hour == 12:
        hour = 0
    elif half == "pm" and hour != 12:
        hour += 12
    try:
        reset = now.replace(hour=hour, minute=minute, second=0, microsecond=0)
    except ValueError:
        return None
    if reset <= now:
        reset += timedelta(days=1)
    return int((reset - now).total_seconds() / 60) + 5


FRAGMENTS = st.sampled_from([
    "try again at", "Try Again At", "TRY AGAIN AT", "try again  at", "try agaİn at", "try agaın at",
    " ", "  ", "\t", "\u00a0", "\u2003", "\u200b", "\n",
    "1", "3", "12", "07", "47", "99", "\u0663", "\u0967", "\uff11", "\u00b2",
    ":", "::", "AM", "pm", "Pm", "aM", "A M", "usage limit", "x", ".",
])
NOW = st.builds(at, st.integers(0, 23), st.integers(0, 59), st.integers(0, 59), st.integers(0, 999999))


@settings(max_examples=400, deadline=None)
@given(st.lists(FRAGMENTS, max_size=12).map("".join), NOW)
def test_reset_time_matches_python(text, now):
    assert codex._parse_codex_reset_minutes(text, now=now) == reference_minutes(text, now)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["Reconnecting", "reconnecting", "...", "..", ".", " ", "\u3000", "\n",
                                 "2", "\u0665", "/", "5", "x"]), max_size=8).map("".join))
def test_reconnect_pattern_matches_python(text):
    s = codex.CodexSession([])
    transient = codex._TRANSIENT_STREAM_ERROR_RE.search(text) is not None
    try:
        s._process_event({"type": "error", "message": text}, [], {}, None)
        raised = False
    except RuntimeError:
        raised = True
    assert raised is not transient
