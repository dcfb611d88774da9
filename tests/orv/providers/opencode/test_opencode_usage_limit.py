"""detect_opencode_usage_limit, against the rule written with Python's own re and str."""
import re

import pytest
from hypothesis import given, settings, strategies as st

from orv.providers.opencode import detect_opencode_usage_limit

RETRY = re.compile(r"retry[\s-]*after[:\s]+(\d+)")


def reference(text):
    low = text.lower()
    if "usagelimit" not in low and "usage limit" not in low:
        return None
    m = RETRY.search(low)
    return max(1, int(m.group(1)) // 60 + 1) if m else 60


@pytest.mark.parametrize("text,minutes", [
    ("Usage Limit reached", 60),
    ("FreeUsageLimitError", 60),
    ("GoUsageLimitError", 60),
    ("usage limit. Retry-After: 90", 2),
    ("usage limit. retry after 30", 1),
    ("usage limit. RETRY AFTER: 0", 1),
    ("usage limit. retry-after 60", 2),
    ("usage limit. retry-after: 119", 2),
    ("usage limit. retry-after: 120", 3),
    ("usage limit. retryafter:3600", 61),
    ("usage limit. retry - - after :  45", 1),
    ("usage limit. retry after90", 60),
    ("usage limit retry after 600, retry after 60", 11),
    ("usage limit retry after \u0661\u0662\u0660", 3),  # Arabic-Indic digits are digits to re and int()
    ("USAGE L\u0130MIT", None),  # the dotted capital I lower-cases to two characters
    ("retry after 30", None),
    ("rate limit", None),
    ("", None),
    ("usagelimit retry after 99999999999999999999999", 99999999999999999999999 // 60 + 1),
])
def test_cases(text, minutes):
    assert detect_opencode_usage_limit(text) == minutes == reference(text)


PIECES = st.sampled_from(["usage", "limit", "usagelimit", " ", "-", ":", "retry", "after", "Retry", "AFTER", "\t",
                          "\u2003", "\u00a0", "0", "7", "59", "60", "\u0665", "\u0130", "\u212a", "x", "\u00e9"])


@settings(max_examples=500)
@given(st.lists(PIECES, max_size=14).map("".join))
def test_matches_python(text):
    assert detect_opencode_usage_limit(text) == reference(text)


@given(st.text(max_size=40))
def test_matches_python_on_any_text(text):
    assert detect_opencode_usage_limit("usage limit " + text) == reference("usage limit " + text)


def test_only_text_is_accepted():
    with pytest.raises(TypeError):
        detect_opencode_usage_limit(b"usage limit")
