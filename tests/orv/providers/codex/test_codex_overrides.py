"""`-c key=value` overrides: valid TOML for codex, the same text JSON gives for ordinary values."""
import json
import math
import tomllib

import pytest
from hypothesis import given, settings, strategies as st

import orv.providers.codex as codex
from orv.models import MCPServer


@pytest.mark.parametrize("extra,args", [
    ({}, []),
    ({"a.b": True}, ["-c", "a.b=true"]),
    ({"n": 3, "f": 0.5, "s": "text"}, ["-c", "n=3", "-c", "f=0.5", "-c", 's="text"']),
    ({"l": ["x", "y"]}, ["-c", 'l=["x", "y"]']),
    ({"s": "caf\u00e9"}, ["-c", 's="caf\\u00e9"']),
    ({"s": 'say "hi"\\\n'}, ["-c", 's="say \\"hi\\"\\\\\\n"']),
    ({"t": {"k": 1, "two words": [True]}}, ["-c", 't={k = 1, "two words" = [true]}']),
    ({"odd key.x y": 1}, ["-c", '"odd key"."x y"=1']),
    ({7: "seven"}, ["-c", '7="seven"']),
    ({"emoji": "\U0001f600", "del": "\x7f"}, ["-c", 'emoji="\\U0001f600"', "-c", 'del="\\u007f"']),
    ({"big": 1e16, "small": 1e-5}, ["-c", "big=1e+16", "-c", "small=1e-05"]),
])
def test_extra_config_args(extra, args):
    assert codex._build_extra_config_args(extra) == args


@pytest.mark.parametrize("value,what", [
    (None, "None"),
    (math.nan, "NaN"),
    (math.inf, "Infinity"),
    ([1, None], "None"),
    ({"deep": {"x": -math.inf}}, "-Infinity"),
    (2**64, "18446744073709551616"),
    ("\ud800", "surrogate"),
    ({1: "a", "1": "b"}, "repeats the key '1'"),
])
def test_values_toml_cannot_hold_are_refused_naming_the_key(value, what):
    with pytest.raises(ValueError) as info:
        codex._build_extra_config_args({"ok": 1, "my.key": value})
    assert "my.key" in str(info.value) and what in str(info.value)


def test_values_without_json_form_are_type_errors():
    with pytest.raises(TypeError, match="set"):
        codex._build_extra_config_args({"k": {1, 2}})


def test_extra_config_must_be_a_mapping():
    with pytest.raises(TypeError):
        codex._build_extra_config_args([("k", 1)])


def parse_override(arg):
    key, sep, value = arg.partition("=")
    assert sep
    return tomllib.loads(arg)


scalars = (st.booleans() | st.integers(-2**63, 2**63 - 1) | st.floats(allow_nan=False, allow_infinity=False)
           | st.text())
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4)
                      | st.dictionaries(st.text(max_size=6), inner, max_size=4), max_leaves=12)


@settings(max_examples=300, deadline=None)
@given(st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="."), min_size=1, max_size=8), values)
def test_every_override_reads_back_as_toml(key, value):
    flag, arg = codex._build_extra_config_args({key: value})
    assert flag == "-c"
    assert tomllib.loads(arg) == {key: value}


@settings(max_examples=300, deadline=None)
@given(st.text(st.characters(max_codepoint=0xFFFF, blacklist_categories=("Cs",), blacklist_characters="\x7f")))
def test_ordinary_strings_are_written_as_json_writes_them(text):
    assert codex._build_extra_config_args({"k": text}) == ["-c", "k=" + json.dumps(text)]


@settings(max_examples=500, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_floats_are_written_as_python_writes_them(x):
    assert codex._build_extra_config_args({"k": x}) == ["-c", "k=" + json.dumps(x)]


@pytest.mark.parametrize("servers,args", [
    ([], []),
    ([MCPServer(name="s", url="http://h/mcp", command="ignored")], ["-c", 'mcp_servers.s.url="http://h/mcp"']),
    ([MCPServer(name="loc", command="/bin/tool", args=[])], ["-c", 'mcp_servers.loc.command="/bin/tool"']),
    ([MCPServer(name="loc", command="tool", args=["x", "y"], env={"API_KEY": "secret"})],
     ["-c", 'mcp_servers.loc.command="tool"', "-c", 'mcp_servers.loc.args=["x", "y"]']),
    ([MCPServer(name="a", url="u1"), MCPServer(name="b", url="u2")],
     ["-c", 'mcp_servers.a.url="u1"', "-c", 'mcp_servers.b.url="u2"']),
    # A dot in a name must not open a nested table; quotes in a value must not end it.
    ([MCPServer(name="my.srv", url='http://h/?q="x"')], ["-c", 'mcp_servers."my.srv".url="http://h/?q=\\"x\\""']),
])
def test_mcp_config_args(servers, args):
    assert codex._build_mcp_config_args(servers) == args
    for arg in args[1::2]:
        tomllib.loads(arg)
