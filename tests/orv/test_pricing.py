import json
import logging
import math
import os
import stat

import pytest

import orv.config
from orv import pricing
from orv.models import UsageStats

BAKED = {
    "_comment": "list prices",
    "codex": {
        "gpt-5.5": {"input": 5.0, "cached_input": 0.5, "output": 30.0},
        "gpt-text": {"input": "5", "output": 2},
    },
    "opencode": {"openai/gpt-5.5": {"input": 5.0, "cached_input": 0.5, "output": 30.0, "note": "x"}},
}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


@pytest.fixture
def baked(monkeypatch, home):
    table = json.loads(json.dumps(BAKED))
    monkeypatch.setattr(pricing, "_baked_cache", table)
    return table


def config_file(home):
    return home / ".orv" / "config.json"


def write_config(home, data):
    config_file(home).parent.mkdir(parents=True, exist_ok=True)
    config_file(home).write_text(json.dumps(data))


def read_config(home):
    return json.loads(config_file(home).read_text())


@pytest.mark.parametrize("cache_write", [0, 10**9])
def test_cost_of_the_reference_usage(baked, cache_write):
    usage = UsageStats(input_tokens=1_000_000, cache_read_tokens=200_000, output_tokens=50_000,
                       cache_write_tokens=cache_write)
    assert pricing.compute_cost("codex", "gpt-5.5", usage) == pytest.approx(6.6)
    assert usage.cost_usd == 0.0  # only read


def test_cost_equals_python_arithmetic(baked):
    rates = {"input": 1.1, "cached_input": 0.37, "output": 13.3}
    baked["codex"]["odd"] = rates
    usage = UsageStats(input_tokens=123_457, cache_read_tokens=98_765, output_tokens=4_321)
    expected = (usage.input_tokens * rates["input"] + usage.cache_read_tokens * rates["cached_input"]
                + usage.output_tokens * rates["output"]) / 1_000_000
    assert pricing.compute_cost("codex", "odd", usage) == expected


@pytest.mark.parametrize("user, expected", [
    (None, {"input": 5.0, "cached_input": 0.5, "output": 30.0}),
    ({"output": 40}, {"input": 5.0, "cached_input": 0.5, "output": 40.0}),
    ({"output": True}, {"input": 5.0, "cached_input": 0.5, "output": 1.0}),
    ({"input": "7", "output": None}, {"cached_input": 0.5}),
    ("not an object", {"input": 5.0, "cached_input": 0.5, "output": 30.0}),
])
def test_user_override_is_laid_over_baked_rates(baked, home, user, expected):
    if user is not None:
        write_config(home, {"pricing": {"codex": {"gpt-5.5": user}}})
    rates = pricing.get_pricing("codex", "gpt-5.5")
    assert rates == expected
    assert all(type(v) is float for v in rates.values())


def test_override_for_a_model_the_baked_table_lacks(baked, home):
    write_config(home, {"pricing": {"opencode": {"anthropic/new": {"output": 3, "input": 1.5}}}})
    assert list(pricing.get_pricing("opencode", "anthropic/new").items()) == [("output", 3.0), ("input", 1.5)]


def test_unknown_price_and_text_rates(baked):
    assert pricing.get_pricing("codex", "nope") == {}
    assert pricing.get_pricing("nobody", "gpt-5.5") == {}
    assert pricing.compute_cost("codex", "nope", UsageStats(input_tokens=10**6)) == 0.0
    # "5" is text, so only the output rate counts.
    assert pricing.compute_cost("codex", "gpt-text", UsageStats(input_tokens=10**6, output_tokens=10**6)) == 2.0


def test_model_names_are_case_sensitive(baked):
    assert pricing.get_pricing("codex", "GPT-5.5") == {}


def test_set_merges_rate_fields_and_keeps_the_rest(baked, home):
    write_config(home, {"models": {"codex": {"fastest": "m"}},
                        "pricing": {"codex": {"gpt-5.5": {"cached_input": 0.1, "note": "mine"}}}})
    pricing.set_user_pricing("codex", "gpt-5.5", {"output": 30, "input": None, "bogus": 1})
    saved = read_config(home)
    assert saved["models"] == {"codex": {"fastest": "m"}}
    assert saved["pricing"] == {"codex": {"gpt-5.5": {"cached_input": 0.1, "note": "mine", "output": 30.0}}}
    assert isinstance(saved["pricing"]["codex"]["gpt-5.5"]["output"], float)
    assert stat.S_IMODE(os.stat(config_file(home)).st_mode) == 0o600


def test_set_with_no_rates_creates_an_empty_override(baked, home):
    pricing.set_user_pricing("codex", "gpt-5.5", {})
    assert read_config(home) == {"pricing": {"codex": {"gpt-5.5": {}}}}
    row = [r for r in pricing.describe_pricing() if r["model"] == "gpt-5.5" and r["agent"] == "codex"]
    assert row[0]["source"] == "baked"


def test_alias_edits_the_canonical_override(baked, home):
    pricing.set_user_pricing("Claude", "opus", {"output": 1})
    assert read_config(home)["pricing"] == {"claude_code": {"opus": {"output": 1.0}}}
    assert pricing.get_pricing("claude-code", "opus") == {"output": 1.0}
    assert pricing.unset_user_pricing("claude", "opus") is True
    assert read_config(home) == {}


@pytest.mark.parametrize("value, error", [
    ("30", TypeError),
    ([1], TypeError),
    (math.nan, ValueError),
    (math.inf, ValueError),
    (-math.inf, ValueError),
    (-0.5, ValueError),
    (-1, ValueError),
])
def test_bad_rate_is_refused_before_anything_is_saved(baked, home, value, error):
    write_config(home, {"pricing": {"codex": {"gpt-5.5": {"output": 9.0}}}})
    before = config_file(home).read_bytes()
    with pytest.raises(error, match="'output'"):
        pricing.set_user_pricing("codex", "gpt-5.5", {"input": 1.0, "output": value})
    assert config_file(home).read_bytes() == before


def test_set_refuses_a_pricing_value_that_is_not_an_object(baked, home):
    write_config(home, {"pricing": ["codex"]})
    with pytest.raises(TypeError):
        pricing.set_user_pricing("codex", "gpt-5.5", {"output": 1})
    assert read_config(home) == {"pricing": ["codex"]}


def test_malformed_configuration_is_not_overwritten(baked, home):
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text("{not json")
    with pytest.raises(ValueError, match="config.json"):
        pricing.set_user_pricing("codex", "gpt-5.5", {"output": 1})
    assert config_file(home).read_text() == "{not json"


def test_edits_go_through_the_configuration_module(baked, home, monkeypatch):
    saved = []
    monkeypatch.setattr(orv.config, "_load_user_config", lambda: {"other": 1})
    monkeypatch.setattr(orv.config, "_save_user_config", saved.append)
    pricing.set_user_pricing("codex", "m", {"input": 2})
    assert saved == [{"other": 1, "pricing": {"codex": {"m": {"input": 2.0}}}}]


def test_unset(baked, home):
    assert pricing.unset_user_pricing("codex", "gpt-5.5") is False
    assert not config_file(home).exists()  # nothing written

    write_config(home, {"keep": True, "pricing": {"codex": {"a": {"output": 1.0}, "b": 7}}})
    assert pricing.unset_user_pricing("codex", "b") is True  # an entry of any kind goes
    assert read_config(home) == {"keep": True, "pricing": {"codex": {"a": {"output": 1.0}}}}
    assert pricing.unset_user_pricing("codex", "a") is True
    assert read_config(home) == {"keep": True}


def test_describe_pricing(baked, home):
    write_config(home, {"pricing": {"codex": {"gpt-5.5": {"output": 31}, "aaa": {"input": 1}},
                                    "_comment": "ignored", "claude_code": {"x": {}}}})
    rows = pricing.describe_pricing()
    assert [(r["agent"], r["model"]) for r in rows] == [
        ("claude_code", "x"), ("codex", "aaa"), ("codex", "gpt-5.5"), ("codex", "gpt-text"),
        ("opencode", "openai/gpt-5.5")]
    by_key = {(r["agent"], r["model"]): r for r in rows}
    assert list(by_key[("codex", "gpt-5.5")].items()) == [
        ("agent", "codex"), ("model", "gpt-5.5"), ("input", 5.0), ("cached_input", 0.5), ("output", 31),
        ("source", "user")]
    assert by_key[("codex", "gpt-text")]["input"] == "5"  # stored value, unconverted
    assert by_key[("codex", "gpt-text")]["cached_input"] is None
    assert by_key[("claude_code", "x")]["source"] == "baked"


def test_describe_with_empty_tables(monkeypatch, home):
    monkeypatch.setattr(pricing, "_baked_cache", {"_comment": "only metadata"})
    assert pricing.describe_pricing() == []
    assert pricing._agent_tables({"_comment": "x", "b": {}, "a": {"m": {}}}) == {"b": {}, "a": {"m": {}}}


@pytest.mark.parametrize("content", [None, b"{broken", b"[1,"])
def test_unreadable_baked_table_warns_once(tmp_path, home, monkeypatch, caplog, content):
    moddir = tmp_path / "mod"
    (moddir / "defaults").mkdir(parents=True)
    if content is not None:
        (moddir / "defaults" / "pricing.json").write_bytes(content)
    monkeypatch.setattr(pricing, "__file__", str(moddir / "pricing.so"))
    monkeypatch.setattr(pricing, "_baked_cache", None)
    with caplog.at_level(logging.WARNING, logger="orv.pricing"):
        assert pricing.get_pricing("codex", "gpt-5.5") == {}
        (moddir / "defaults" / "pricing.json").write_text(json.dumps(BAKED))
        assert pricing.compute_cost("codex", "gpt-5.5", UsageStats(input_tokens=1)) == 0.0
    records = [r for r in caplog.records if r.name == "orv.pricing"]
    assert len(records) == 1
    assert records[0].msg == "Could not read baked pricing at %s"
    assert str(records[0].args[0]) == str(moddir / "defaults" / "pricing.json")
    assert records[0].exc_info[2] is not None  # traceback attached


def test_undecodable_baked_table_is_retried(tmp_path, home, monkeypatch):
    moddir = tmp_path / "mod"
    (moddir / "defaults").mkdir(parents=True)
    target = moddir / "defaults" / "pricing.json"
    target.write_bytes(b'{"codex": {"\xff": {}}}')
    monkeypatch.setattr(pricing, "__file__", str(moddir / "pricing.so"))
    monkeypatch.setattr(pricing, "_baked_cache", None)
    with pytest.raises(UnicodeDecodeError):
        pricing.get_pricing("codex", "gpt-5.5")
    target.write_text(json.dumps(BAKED))
    assert pricing.get_pricing("codex", "gpt-5.5")["output"] == 30.0


@pytest.mark.parametrize("table", [[], {"codex": []}, {"codex": {"gpt-5.5": 3}}])
def test_malformed_baked_table_fails(monkeypatch, home, table):
    monkeypatch.setattr(pricing, "_baked_cache", table)
    with pytest.raises((TypeError, AttributeError)):
        pricing.get_pricing("codex", "gpt-5.5")


@pytest.mark.parametrize("args", [(1, "m"), ("codex", None), (b"codex", "m")])
def test_argument_kinds(baked, args):
    with pytest.raises(TypeError):
        pricing.get_pricing(*args)


def test_shipped_table(monkeypatch, home):
    monkeypatch.setattr(pricing, "_baked_cache", None)
    table = pricing._baked_pricing()
    assert pricing._baked_pricing() is table
    assert {"codex", "opencode", "claude_code"} <= set(table)
    for agent, models in table.items():
        assert models, agent
        for model, rates in models.items():
            assert set(rates) == set(pricing._RATE_FIELDS), (agent, model)
            assert all(isinstance(v, float) and v >= 0 for v in rates.values())
    assert pricing.compute_cost("codex", "gpt-5.5", UsageStats(output_tokens=1_000_000)) > 0
