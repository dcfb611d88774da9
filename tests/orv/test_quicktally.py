import json
import os
import pathlib
import re
import sys

import pytest
from hypothesis import given, settings, strategies as st

from orv import quicktally
from orv.models import Trajectory, UsageStats, write_trajectory
from orv.quicktally import QuickTally


class Probe(QuickTally):
    """Marks records made by the full parse and keeps what the fast path saw."""

    seen = []

    @classmethod
    def from_trajectory(cls, trajectory, *, path=None):
        record = super().from_trajectory(trajectory, path=path)
        record.agent = "FULL:" + record.agent
        return record

    @classmethod
    def _fast_extract(cls, head, tail, path):
        cls.seen.append((head, tail))
        return super()._fast_extract(head, tail, path)


@pytest.fixture(autouse=True)
def _clear_probe():
    Probe.seen = []


def trajectory(**kw):
    t = Trajectory(agent="codex", model="gpt-5.5", session_id="s-1", created_at="2026-12-01T10:00:00+00:00",
                   usage=UsageStats(input_tokens=10, output_tokens=5, cache_read_tokens=2, cost_usd=0.25),
                   duration_ms=1234)
    t.completed_at = "2026-12-01T10:05:00+00:00"
    t.total_usage = UsageStats(input_tokens=20, output_tokens=7, cache_read_tokens=3, cache_write_tokens=1,
                               cost_usd=0.5)
    for k, v in kw.items():
        setattr(t, k, v)
    return t


def write_sized(path, size, **kw):
    """A stored trajectory of exactly `size` bytes (padded through the system prompt)."""
    write_trajectory(trajectory(**kw), path)
    pad = size - path.stat().st_size
    assert pad >= 0
    write_trajectory(trajectory(system_prompt="x" * pad, **kw), path)
    assert path.stat().st_size == size
    return path


EXPECTED = dict(agent="codex", model="gpt-5.5", session_id="s-1", created_at="2026-12-01T10:00:00+00:00",
                completed_at="2026-12-01T10:05:00+00:00", usage_limited=False, duration_ms=1234, cost_usd=0.5,
                input_tokens=20, output_tokens=7, cache_read_tokens=3, cache_write_tokens=1)


def test_small_trajectory_carries_every_value(tmp_path):
    p = write_sized(tmp_path / "t.json", 1500)
    rec = QuickTally.from_path(str(p))
    assert rec == QuickTally(path=p, **EXPECTED)
    assert isinstance(rec.path, pathlib.Path)
    assert rec.total_tokens == 27
    assert type(rec.duration_ms) is int and type(rec.cost_usd) is float


@pytest.mark.parametrize("size", [4095, 4096, 4097, 6000, 8191, 8192, 8193, 100_000])
def test_head_and_tail_reads_at_the_size_boundaries(tmp_path, size):
    p = write_sized(tmp_path / "t.json", size)
    raw = p.read_text()
    rec = Probe.from_path(p)
    assert rec == Probe(path=p, **EXPECTED)  # fast path: no "FULL:" mark
    [(head, tail)] = Probe.seen
    assert head == raw[:4096]
    if size <= 4096:
        assert tail == head
    elif size <= 8192:
        assert tail == raw
    else:
        assert tail == raw[-4096:]


def test_usage_object_in_the_first_half_of_a_mid_sized_file(tmp_path):
    data = {"model": "m", "agent": "a", "total_usage": {"cost_usd": 1.5, "input_tokens": 4},
            "duration_ms": 9, "turns": ["y" * 5000]}
    p = tmp_path / "t.json"
    p.write_text(json.dumps(data, indent=2))
    assert 4096 < p.stat().st_size <= 8192
    assert p.read_text().index('"total_usage"') < 4096
    rec = Probe.from_path(p)
    assert (rec.agent, rec.cost_usd, rec.input_tokens, rec.duration_ms) == ("a", 1.5, 4, 9)


def test_usage_object_out_of_the_tail_goes_to_the_full_parse(tmp_path):
    data = trajectory(system_prompt="x" * 5000).to_dict()
    data["zz_trailer"] = "t" * 4000  # pushes the usage objects out of the last 4096 bytes
    p = tmp_path / "t.json"
    p.write_text(json.dumps(data, indent=2))
    assert p.stat().st_size > 8192
    rec = Probe.from_path(p)
    assert rec == Probe(path=p, **{**EXPECTED, "agent": "FULL:codex"})


def test_compact_file_is_read_by_the_full_parse(tmp_path):
    p = tmp_path / "t.json"
    p.write_text(json.dumps(trajectory().to_dict()))
    assert Probe.from_path(p) == Probe(path=p, **{**EXPECTED, "agent": "FULL:codex"})


def usage_text(name, cost, tokens):
    return f'  "{name}": {{\n    "cost_usd": {cost},\n    "input_tokens": {tokens}\n  }}'


@pytest.mark.parametrize("members, cost, tokens", [
    ([usage_text("usage", 1.0, 10), usage_text("total_usage", 2.0, 20)], 2.0, 20),
    ([usage_text("total_usage", 2.0, 20), usage_text("usage", 1.0, 10)], 2.0, 20),
    ([usage_text("usage", 1.0, 10)], 1.0, 10),
])
def test_total_usage_wins_over_usage_in_either_order(tmp_path, members, cost, tokens):
    p = tmp_path / "t.json"
    p.write_text('{\n  "model": "m",\n' + ",\n".join(members) + ',\n  "duration_ms": 3\n}\n')
    rec = Probe.from_path(p)
    assert (rec.agent, rec.cost_usd, rec.input_tokens, rec.duration_ms) == ("", cost, tokens, 3)


def fast(head_extra="", usage='"cost_usd": 0.5', after='\n  "duration_ms": 7\n}'):
    text = '{\n  "model": "m",' + head_extra + '\n  "total_usage": {' + usage + "}," + after
    return QuickTally._fast_extract(text, text, None)


def test_number_forms_in_the_usage_object():
    rec = fast(usage='\n    "cost_usd": 2.5e-3,\n    "input_tokens": 12.9,\n    "output_tokens": 1e2,'
                     '\n    "cache_read_tokens": -3.7\n  ')
    assert (rec.cost_usd, rec.input_tokens, rec.output_tokens, rec.cache_read_tokens, rec.cache_write_tokens) == (
        0.0025, 12, 100, -3, 0)
    assert rec.total_tokens == 112
    assert all(type(getattr(rec, f)) is int for f in ("input_tokens", "output_tokens", "cache_write_tokens"))


@pytest.mark.parametrize("usage", ['"input_tokens": 1.2.3', '"cost_usd": 1e', '"cost_usd": --1', '"output_tokens": .'])
def test_malformed_usage_number_misses_the_fast_path(tmp_path, usage):
    assert fast(usage=usage) is None
    p = tmp_path / "t.json"
    p.write_text('{\n  "model": "m",\n  "total_usage": {' + usage + '}\n}\n')
    assert QuickTally.from_path(p) is None  # not valid JSON either


def test_count_beyond_the_range_of_a_double_is_left_to_the_full_parse():
    assert fast(usage='"input_tokens": 1e400') is None
    assert fast(usage='"cost_usd": 1e400').cost_usd == float("inf")


def test_duration_only_after_the_usage_object():
    assert fast(head_extra='\n  "duration_ms": 99,', after="\n}").duration_ms == 0
    assert fast(after='\n  "duration_ms" :\n 123456789012345678901234567890').duration_ms == (
        123456789012345678901234567890)
    # a nested or differently indented duration is not the top-level one
    assert fast(after='\n    "duration_ms": 5,\n  "duration_ms": 6').duration_ms == 6


@pytest.mark.parametrize("digits", [4300, 4301, 100_000])
def test_duration_beyond_the_integer_conversion_limit(tmp_path, digits):
    # Longer than int() converts: json.loads refuses the file, so the fast
    # path counts it as a miss and the full parse gives none.
    p = tmp_path / "t.json"
    write_trajectory(trajectory(), p)
    p.write_text(p.read_text().replace('"duration_ms": 1234', '"duration_ms": ' + "9" * digits))
    within = digits <= sys.get_int_max_str_digits()
    rec = QuickTally.from_path(p)
    assert (rec.duration_ms == int("9" * digits)) if within else rec is None
    assert (fast(after='\n  "duration_ms": ' + "9" * digits) is None) is not within


def test_duration_limit_follows_the_host_setting(tmp_path):
    p = tmp_path / "t.json"
    write_trajectory(trajectory(), p)
    p.write_text(p.read_text().replace('"duration_ms": 1234', '"duration_ms": ' + "7" * 5000))
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert QuickTally.from_path(p).duration_ms == int("7" * 5000)
    finally:
        sys.set_int_max_str_digits(old)
    sys.set_int_max_str_digits(1000)
    try:
        assert fast(after='\n  "duration_ms": ' + "7" * 1001) is None
    finally:
        sys.set_int_max_str_digits(old)


@pytest.mark.parametrize("opener, closer", [("[", "]"), ('{"a": ', "}")])
def test_nesting_too_deep_for_the_decoder_gives_none(tmp_path, opener, closer):
    p = tmp_path / "t.json"
    depth = 200_000
    p.write_text('{"model": "m", "turns": ' + opener * depth + "1" + closer * depth + "}")
    assert QuickTally.from_path(p) is None


@pytest.mark.parametrize("model", ['""', "null", None])
def test_empty_or_missing_model_gives_none(tmp_path, model):
    data = trajectory().to_dict()
    if model is None:
        del data["model"]
    p = tmp_path / "t.json"
    text = json.dumps(data, indent=2)
    if model is not None:
        text = text.replace('"model": "gpt-5.5"', f'"model": {model}')
    p.write_text(text)
    assert QuickTally.from_path(p) is None
    p.write_text(json.dumps(json.loads(text)))  # compact: the full parse decides alone
    assert QuickTally.from_path(p) is None


@pytest.mark.parametrize("stored, expected", [
    (r'"a\"b"', 'a"b'),
    (r'"tab\there \u00e9 \ud83d\ude00"', "tab\there \u00e9 \U0001F600"),
    (r'"C:\qdir"', r"C:\qdir"),           # not a JSON escape: kept undecoded
    (r'"bad \u12G4"', r"bad \u12G4"),
])
def test_escaped_header_texts(stored, expected):
    assert fast(head_extra=f'\n  "agent": {stored},').agent == expected


@pytest.mark.parametrize("stored, expected", [("true", True), ("false", False), ("null", False), (None, False)])
def test_usage_limited(stored, expected):
    extra = "" if stored is None else f'\n  "usage_limited": {stored},'
    assert fast(head_extra=extra).usage_limited is expected


def test_undecodable_bytes_become_replacement_characters(tmp_path):
    p = tmp_path / "t.json"
    write_trajectory(trajectory(agent="AGENT"), p)
    p.write_bytes(p.read_bytes().replace(b"AGENT", b"A\xffG\xe2\x82"))
    assert QuickTally.from_path(p).agent == "A\ufffdG\ufffd"
    # the same bytes where the fast path misses: not valid UTF-8, so none
    p.write_bytes(json.dumps(trajectory().to_dict()).encode().replace(b"codex", b"co\xffex"))
    assert QuickTally.from_path(p) is None


@pytest.mark.parametrize("content", [None, "dir", b"", b"[1, 2]", b'{"agent": "x"}', b"not json",
                                     b'{"model": "m", "turns": 5}'])
def test_unreadable_files_give_none(tmp_path, content):
    p = tmp_path / "t.json"
    if content == "dir":
        p.mkdir()
    elif content is not None:
        p.write_bytes(content)
    assert QuickTally.from_path(p) is None


def test_from_path_argument_kind():
    with pytest.raises(TypeError):
        QuickTally.from_path(42)


def test_from_trajectory_and_to_dict():
    rec = QuickTally.from_trajectory(trajectory())
    assert rec == QuickTally(**EXPECTED)
    d = rec.to_dict()
    assert list(d) == ["path", "agent", "model", "session_id", "created_at", "completed_at", "usage_limited",
                       "duration_ms", "cost_usd", "input_tokens", "output_tokens", "cache_read_tokens",
                       "cache_write_tokens"]
    assert d["path"] is None and "total_tokens" not in d
    with_path = QuickTally.from_trajectory(trajectory(), path="a/b.json")
    assert with_path.path == pathlib.Path("a/b.json") and with_path.to_dict()["path"] == "a/b.json"
    with pytest.raises(AttributeError):
        QuickTally.from_trajectory(object())


def test_record_semantics():
    a = QuickTally(model="m", input_tokens=1)
    assert a == QuickTally(model="m", input_tokens=1) != QuickTally(model="m")
    assert a != Probe(model="m", input_tokens=1)
    a.cost_usd = 3.0  # mutable
    assert repr(QuickTally()).startswith("QuickTally(path=None, agent='', model=''")
    assert quicktally.__all__ == ("QuickTally",)
    assert (quicktally._HEAD_BYTES, quicktally._TAIL_BYTES) == (4096, 4096)


# The scanners must match Python's `re` reading of their patterns.

def ref_str(blob, key):
    m = re.search('"' + re.escape(key) + r'"\s*:\s*"((?:[^"\\]|\\.)*)"', blob)
    if not m:
        return ""
    try:
        return json.loads('"' + m.group(1) + '"')
    except json.JSONDecodeError:
        return m.group(1)


def ref_num(blob, key, default=0.0):
    m = re.search('"' + re.escape(key) + r'"\s*:\s*([0-9eE.+-]+)', blob)
    return float(m.group(1)) if m else default


def ref_bool(blob, key):
    m = re.search('"' + re.escape(key) + r'"\s*:\s*(true|false)', blob)
    return bool(m) and m.group(1) == "true"


PIECES = ['"k"', '"k', 'k"', '"k.+"', ":", " ", "\n", "\t", "\u3000", "\xa0", "\x1c", "\\", '\\"', '"', "a", "\xe9",
          "\\u00e9", "\\ud83d", "\\ude00", "\\n", "\\x", "\x1f", "1", "2.5", "e", "E", "+", "-", ".", "true",
          "false", "tru", "\ufffd"]
blobs = st.lists(st.sampled_from(PIECES), max_size=14).map("".join)
keys = st.sampled_from(["k", "k.+", "t"])


def outcome(f, *args):
    try:
        return ("ok", f(*args))
    except ValueError:
        return ("error", None)


@settings(max_examples=1500, deadline=None)
@given(blobs, keys)
def test_scanners_match_python_re(blob, key):
    assert quicktally._str_field(blob, key) == ref_str(blob, key)
    assert quicktally._bool_field(blob, key) is ref_bool(blob, key)
    assert outcome(quicktally._num_field, blob, key) == outcome(ref_num, blob, key)
    assert outcome(lambda b, k: quicktally._num_field(b, k, default=-1.5), blob, key) == outcome(
        lambda b, k: ref_num(b, k, -1.5), blob, key)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.sampled_from("0123456789eE.+-"), min_size=1, max_size=12))
def test_number_parsing_matches_float(text):
    assert outcome(quicktally._num_field, f'"k": {text}', "k") == outcome(float, text)


def ref_from_path(path):
    """The fast path and fallback written with Python's own facilities."""
    raw = path.read_bytes()
    if not raw:
        return None
    head = raw[:4096].decode("utf-8", "replace")
    if len(raw) <= 4096:
        tail = head
    elif len(raw) <= 8192:
        tail = head + raw[4096:].decode("utf-8", "replace")
    else:
        tail = raw[-4096:].decode("utf-8", "replace")
    model = ref_str(head, "model")
    anchor = tail.rfind('\n  "total_usage": {')
    if anchor < 0:
        anchor = tail.rfind('\n  "usage": {')
    if model and anchor >= 0 and "}" in tail[anchor:]:
        post = tail[anchor:]
        blob = post[:post.index("}")]
        try:
            nums = {k: ref_num(blob, k) for k in ("cost_usd", "input_tokens", "output_tokens",
                                                  "cache_read_tokens", "cache_write_tokens")}
        except ValueError:
            nums = None
        if nums is not None:
            m = re.search(r'\n  "duration_ms"\s*:\s*([0-9]+)', post[post.index("}"):])
            return QuickTally(path=path, model=model, agent=ref_str(head, "agent"),
                              session_id=ref_str(head, "session_id"), created_at=ref_str(head, "created_at"),
                              completed_at=ref_str(head, "completed_at"),
                              usage_limited=ref_bool(head, "usage_limited"),
                              duration_ms=int(m.group(1)) if m else 0, cost_usd=nums.pop("cost_usd"),
                              **{k: int(v) for k, v in nums.items()})
    try:
        data = json.loads(raw.decode("utf-8"))
    except ValueError:
        return None
    if not isinstance(data, dict) or not data.get("model"):
        return None
    try:
        return QuickTally.from_trajectory(Trajectory.from_dict(data), path=path)
    except (ValueError, KeyError, TypeError):
        return None


@settings(max_examples=200, deadline=None)
@given(agent=st.text(max_size=30), prompt_len=st.integers(0, 12000), cut=st.integers(0, 20000),
       noise=st.binary(max_size=4), compact=st.booleans())
def test_from_path_matches_a_python_reading(tmp_path_factory, agent, prompt_len, cut, noise, compact):
    p = tmp_path_factory.mktemp("t") / "t.json"
    data = trajectory(agent=agent, system_prompt="\xe9" * (prompt_len // 2)).to_dict()
    raw = (json.dumps(data) if compact else json.dumps(data, indent=2, ensure_ascii=False)).encode()
    cut = min(cut, len(raw))
    p.write_bytes(raw[:cut] + noise + raw[cut:])  # stray bytes anywhere, boundaries included
    assert QuickTally.from_path(p) == ref_from_path(p)


_BYTE_PIECES = [b"a", b"0123456789abcdef", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xe2\x82",
                b"\xed\xa0\x80", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf4\x90\x80\x80", b"\xf0\x9f", b"\xff", b"\x80"]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.one_of(st.sampled_from(_BYTE_PIECES), st.binary(max_size=3)), max_size=10).map(b"".join),
       st.integers(0, 8000))
def test_header_bytes_decode_as_python_does(tmp_path_factory, raw, pad):
    raw = raw.replace(b'"', b"").replace(b"\\", b"")
    p = tmp_path_factory.mktemp("t") / "t.json"
    p.write_bytes(b'{\n  "model": "m",\n  "agent": "' + raw + b'",\n  "system_prompt": "' + b"x" * pad
                  + b'",\n  "total_usage": {"cost_usd": 1}\n}\n')
    text = p.read_bytes()[:4096].decode("utf-8", "replace")
    assert QuickTally.from_path(p).agent == ref_str(text, "agent")


def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


@pytest.mark.memory_growth
def test_repeated_reads_keep_memory_flat(tmp_path):
    fast_file = write_sized(tmp_path / "fast.json", 20_000)
    slow_file = tmp_path / "compact.json"
    slow_file.write_text(json.dumps(trajectory(system_prompt="y" * 20_000).to_dict()))

    def work(n):
        for _ in range(n):
            assert QuickTally.from_path(fast_file) is not None
            assert QuickTally.from_path(slow_file) is not None
            assert QuickTally._fast_extract("x", "y", None) is None

    work(1000)
    before = resident_kb()
    work(10_000)
    assert resident_kb() - before < 4096
