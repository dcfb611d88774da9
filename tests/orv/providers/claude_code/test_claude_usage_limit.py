from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from orv.models import TextBlock, ThinkingBlock, ToolUse, Turn, UsageStats
from orv.providers import claude_code as cc


def turn(*blocks):
    return Turn(input="q", output=list(blocks), usage=UsageStats(), duration_ms=0)


@pytest.mark.parametrize("blocks, expected", [
    ((), False),
    ((TextBlock(text="  API Error: 529 overloaded"),), True),
    ((TextBlock(text="API "), TextBlock(text="Error: 529")), True),
    ((TextBlock(text="Request timed out"),), True),
    ((TextBlock(text="Request timed out"), ToolUse(id="t", name="Bash", arguments={})), False),
    ((ThinkingBlock(text="hm"), TextBlock(text="Request timed out")), False),
    ((TextBlock(text="The build failed: request timed out upstream"),), False),
    # Long answers, judged by their start: Unicode whitespace before it, a
    # prefix across blocks, whitespace after a text as long as a prefix.
    ((TextBlock(text=" \u2003\n"), TextBlock(text="\u3000API"), TextBlock(text=" Error: " + "x" * 100)), True),
    ((TextBlock(text="Request timed"), TextBlock(text=" out"), TextBlock(text="\n" * 100)), True),
    ((TextBlock(text="Request timed o"), TextBlock(text="\n" * 100)), False),
    ((TextBlock(text="x" * 100), TextBlock(text="API Error: 1")), False),
])
def test_failure_text(blocks, expected):
    assert cc._failure_text(turn(*blocks)) is expected


@settings(max_examples=400, deadline=None)
@given(st.lists(st.one_of(
    st.sampled_from(["", " ", "\u2003\n", "API", " error:", "Request", " timed out", "\u03a3", "\u0130", "x"]),
    st.text(alphabet="apiAPI eEroRtmdu:\u03a3\u0130\t\n", max_size=30)), max_size=8))
def test_failure_text_is_how_the_joined_text_starts(texts):
    # Long answers are judged by how they start, without joining them whole.
    expected = "".join(texts).strip().lower().startswith(cc._FAILURE_TEXT_PREFIXES)
    assert cc._failure_text(turn(*[TextBlock(text=t) for t in texts])) is expected


@pytest.mark.parametrize("is_error, subtype, answer, expected", [
    (True, "", "all good", True),
    (False, "", "all good", False),
    (False, "success", "all good", False),
    (False, "error_max_turns", "all good", True),
    (False, "Error_max_turns", "all good", False),
    (False, "", "API Error: boom", True),
])
def test_turn_failed(is_error, subtype, answer, expected):
    assert cc._turn_failed(turn(TextBlock(text=answer)), is_error=is_error, subtype=subtype) is expected


def test_turn_failed_requires_text_subtype():
    with pytest.raises(TypeError):
        cc._turn_failed(turn(), is_error=False, subtype=None)


def test_constants():
    assert cc.FAILED_TURN_RETRIES == 2
    assert cc._DEFAULT_WAIT_MINUTES == 60
    assert cc._FAILURE_TEXT_PREFIXES == ("request timed out", "api error:")
    assert cc._LIMIT_RESET_RE.search("RESETS 3PM (UTC)")
    assert cc._USAGE_EXHAUSTED_RE.search("You are OUT OF EXTRA   usage")
    assert not cc._USAGE_EXHAUSTED_RE.search("out  of usage")


@pytest.fixture
def clock(monkeypatch):
    """Pins the current time to a wall-clock reading in whatever zone is asked for."""
    def pin(y, mo, d, h, mi, s=0, us=0):
        def now(tz):
            return datetime(y, mo, d, h, mi, s, us, tzinfo=tz)
        monkeypatch.setattr(cc, "_now", now)
    return pin


@pytest.mark.parametrize("text, now, expected", [
    ("Usage limit reached, resets 3pm (UTC)", (14, 20, 30), 44),
    ("Usage limit reached, resets 3pm (UTC)", (16, 10, 0), 1375),
    ("Usage limit reached, resets 3pm (UTC)", (15, 0, 0), 1445),
    ("limit hit, resets 12am (utc)", (23, 59, 10), 5),
    ("You are out of extra usage. It resets 9:05AM (Europe/Berlin)", (7, 0, 0), 130),
    ("The unlimited plan resets 6pm (UTC) daily", (17, 0, 0), 65),
    ("Usage limit reached, resets 3pm (Mars/Olympus)", (12, 0, 0), 60),
    ("Usage limit reached; resets at 3pm (UTC)", (12, 0, 0), 60),
    ("Usage limit reached", (12, 0, 0), None),
    ("Your quota resets 3pm (UTC)", (12, 0, 0), None),
    ("limit: resets 3 PM (UTC)", (14, 0, 0), 65),
    ("limit: resets 10pm(UTC)", (21, 0, 0), 65),
    ("limit: resets 3:5pm (UTC)", (12, 0, 0), 60),
    ("limit: resets 1pm ( UTC ) or resets 2pm (UTC)", (12, 0, 0), 65),
    # Accepted by the pattern but no time of day, or a zone name that is a path.
    ("limit: resets 13pm (UTC)", (12, 0, 0), 60),
    ("limit: resets 3:75pm (UTC)", (12, 0, 0), 60),
    ("limit: resets 3pm (/etc/passwd)", (12, 0, 0), 60),
    ("limit: resets 3pm (../../etc/localtime)", (12, 0, 0), 60),
    ("limit: resets 3pm (   )", (12, 0, 0), 60),
])
def test_detect_usage_limit(clock, text, now, expected):
    clock(2026, 6, 1, *now)
    assert cc.detect_usage_limit(text) == expected


def test_reset_uses_wall_clock_across_daylight_saving(clock):
    clock(2026, 3, 8, 1, 30)  # US/Eastern springs forward at 2:00 that day
    assert cc._parse_reset_minutes("resets 3am (US/Eastern)") == 95


def test_reset_asks_the_zone_for_the_time(monkeypatch):
    seen = []

    def now(tz):
        seen.append(tz)
        return datetime(2026, 1, 1, 8, 0, tzinfo=tz)

    monkeypatch.setattr(cc, "_now", now)
    assert cc._parse_reset_minutes("resets 9am (Europe/Berlin)") == 65
    assert cc._parse_reset_minutes("resets 9am ( utc )") == 65
    assert seen == [ZoneInfo("Europe/Berlin"), timezone.utc]


@pytest.mark.parametrize("bad", [None, 3, b"limit resets 3pm (UTC)"])
def test_text_must_be_str(bad):
    with pytest.raises(TypeError):
        cc.detect_usage_limit(bad)
    with pytest.raises(TypeError):
        cc._parse_reset_minutes(bad)


def reference_minutes(hour, minute, meridiem, now):
    """The reset rule written plainly with Python's own datetime arithmetic."""
    if meridiem == "am" and hour == 12:
        hour = 0
    elif meridiem == "pm" and hour != 12:
        hour += 12
    if hour > 23 or minute > 59:
        return None
    reset = now.replace(hour=hour, minute=minute, second=0, microsecond=0)
    if reset <= now:
        reset += timedelta(days=1)
    return max(int((reset - now).total_seconds() // 60) + 5, 1)


# The patched clock is set afresh for every example, so sharing the fixture is safe.
@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    hour=st.integers(0, 99),
    minute=st.one_of(st.none(), st.integers(0, 99)),
    meridiem=st.sampled_from(["am", "pm", "AM", "Pm"]),
    now=st.datetimes(min_value=datetime(2000, 1, 1), max_value=datetime(2100, 1, 1)),
)
def test_reset_arithmetic_matches_datetime(monkeypatch, hour, minute, meridiem, now):
    monkeypatch.setattr(cc, "_now", lambda tz: now.replace(tzinfo=tz))
    clause = f"resets {hour}" + (f":{minute:02d}" if minute is not None else "") + f"{meridiem} (UTC)"
    expected = reference_minutes(hour, minute or 0, meridiem.lower(), now.replace(tzinfo=timezone.utc))
    assert cc._parse_reset_minutes(clause) == expected
