import logging
import os
import pathlib

import pytest

import orv.display as display
from orv.models import ModelTier, Trajectory, Turn, TextBlock, UsageStats
from orv.provider import Provider, ProviderSession


class FakeSession(ProviderSession):
    def __init__(self, log, *, send_error=None, end_error=None, minutes=None):
        self.log = log
        self.send_error = send_error
        self.end_error = end_error
        self.minutes = minutes
        self._turns = []
        self._created_at = "2026-01-01T00:00:00+00:00"
        self._has_sent = False

    def send(self, message):
        self.log.append(("send", message, display.get_global_display()))
        if self.send_error:
            raise self.send_error
        return Turn(input=message, output=[TextBlock(text="ok")], usage=UsageStats(), duration_ms=1)

    def end(self):
        self.log.append(("end",))
        if self.end_error:
            raise self.end_error
        return None

    @property
    def trajectory(self):
        return None

    def detect_usage_limit(self, turn):
        return self.minutes


class FakeProvider(Provider):
    def __init__(self, **session_kwargs):
        self.log = []
        self.session_kwargs = session_kwargs
        self.start_error = None

    @property
    def name(self):
        return "fake"

    def start_session(self, mcp_servers, **kwargs):
        self.log.append(("start", mcp_servers, kwargs, display.get_global_display()))
        if self.start_error:
            raise self.start_error
        return FakeSession(self.log, **self.session_kwargs)


@pytest.fixture
def shown():
    """A live display that must be silenced during a probe and put back after."""
    saved = display.get_global_display()
    d = display.Display()
    display.set_global_display(d)
    yield d
    display.set_global_display(saved)


def test_incomplete_subclasses_cannot_be_instantiated():
    class NoSession(Provider):
        @property
        def name(self):
            return "x"

    class NoName(Provider):
        def start_session(self, mcp_servers, **kwargs):
            return None

    class NoTrajectory(ProviderSession):
        def send(self, message):
            return None

        def end(self):
            return None

    for cls in (NoSession, NoName, NoTrajectory):
        with pytest.raises(TypeError):
            cls()
    assert Provider.__abstractmethods__ == {"name", "start_session"}
    assert ProviderSession.__abstractmethods__ == {"send", "end", "trajectory"}


def test_members_are_declared_in_order():
    members = [k for k in vars(Provider) if not k.startswith("__") and k != "_abc_impl"]
    assert members == [
        "SESSION_OPTIONS", "EXTRA_SESSION_OPTIONS", "name", "warn_unknown_options", "resolve_cwd",
        "resolve_model", "resolve_tool_restrictions", "check_limit", "_limit_probe_kwargs", "binary_name",
        "find_binary", "check_auth", "check_health", "start_interactive", "start_session",
        "resume_key_from_trajectory", "resume_session",
    ]
    assert Provider.SESSION_OPTIONS == frozenset({"model", "system_prompt", "session_id", "reasoning", "cwd"})
    assert Provider.EXTRA_SESSION_OPTIONS == frozenset()


def test_unknown_options_give_one_warning_with_raw_arguments(caplog):
    p = FakeProvider()
    with caplog.at_level(logging.WARNING, logger="orv.provider"):
        p.warn_unknown_options({"zeta": 1, "alpha": 2, "model": 3, "Model": 4})
    [record] = caplog.records
    assert record.name == "orv.provider" and record.levelno == logging.WARNING
    assert record.msg == ("%s: ignoring unsupported session option(s): %s \u2014 this backend does not "
                          "implement them, so they will have no effect.")
    assert record.args == ("fake", "Model, alpha, zeta")


@pytest.mark.parametrize("options", [{}, {"model": 1, "cwd": None}])
def test_known_options_log_nothing(caplog, options):
    with caplog.at_level(logging.DEBUG, logger="orv.provider"):
        FakeProvider().warn_unknown_options(options)
    assert caplog.records == []


def test_extra_session_options_are_known(caplog):
    class Extra(FakeProvider):
        EXTRA_SESSION_OPTIONS = frozenset({"disallowed_tools"})

    with caplog.at_level(logging.WARNING, logger="orv.provider"):
        Extra().warn_unknown_options({"disallowed_tools": []})
        assert caplog.records == []
        FakeProvider().warn_unknown_options({"disallowed_tools": []})
    assert caplog.records[0].args == ("fake", "disallowed_tools")


def test_warn_unknown_options_wants_a_dict():
    with pytest.raises(TypeError, match="kwargs"):
        FakeProvider().warn_unknown_options([("a", 1)])


def test_resolve_cwd(tmp_path, monkeypatch):
    p = FakeProvider()
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / "file.txt").write_text("x")
    os.symlink(tmp_path / "sub", tmp_path / "link")
    assert p.resolve_cwd(None) is None
    assert p.resolve_cwd("sub") == "sub"
    assert p.resolve_cwd(pathlib.Path("sub")) == "sub"
    assert p.resolve_cwd("link") == "link"
    for bad, shown in [("~", "~"), ("", ""), ("file.txt", "file.txt"), ("missing", "missing")]:
        with pytest.raises(NotADirectoryError) as err:
            p.resolve_cwd(bad)
        assert str(err.value) == "cwd is not a directory: " + shown
    for wrong in (3, b"sub", 1.5):
        with pytest.raises(TypeError, match="cwd"):
            p.resolve_cwd(wrong)


def test_not_implemented_capabilities_name_the_provider():
    p = FakeProvider()
    with pytest.raises(NotImplementedError) as err:
        p.resolve_model(ModelTier.STRONGEST)
    assert str(err.value) == ("fake provider does not implement resolve_model(); pass an explicit model "
                              "string instead of ModelTier.STRONGEST")
    with pytest.raises(NotImplementedError, match="^fake provider does not support interactive mode.$"):
        p.start_interactive("hi", [], capture_bytes="5")
    with pytest.raises(NotImplementedError, match="^fake provider does not support resuming sessions.$"):
        p.resume_session([], session_id="s", resume_key="k")
    # Argument checks come first.
    with pytest.raises(TypeError):
        p.start_interactive(3, [])
    with pytest.raises(TypeError):
        p.start_interactive("hi", ())
    with pytest.raises(ValueError):
        p.start_interactive("hi", [], capture_bytes="x")
    with pytest.raises(TypeError):
        p.resume_session([], session_id="s")
    with pytest.raises(TypeError):
        p.resume_session([], session_id=1, resume_key="k")


def test_neutral_defaults():
    p = FakeProvider()
    assert p.resolve_tool_restrictions(None) == {}
    assert p._limit_probe_kwargs() == {}
    assert p.check_auth() is None
    assert p.resume_key_from_trajectory(Trajectory()) is None
    assert p.binary_name == "fake"
    session = FakeSession([])
    assert ProviderSession.detect_usage_limit(session, None) is None
    assert (ProviderSession.session_id.fget(session), ProviderSession.resume_key.fget(session),
            ProviderSession.last_raw_output.fget(session)) == (None, None, None)
    assert session.set_step_callback(print) is None and session.set_logger(None) is None


def test_find_binary_searches_path(tmp_path, monkeypatch):
    exe = tmp_path / "fake"
    exe.write_text("#!/bin/sh\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert FakeProvider().find_binary() is None  # not executable yet
    exe.chmod(0o755)
    assert FakeProvider().find_binary() == str(exe)


def test_check_limit_probes_with_display_silenced(shown):
    p = FakeProvider(minutes=0)
    assert p.check_limit("m1") == 0
    start, send, end = p.log
    assert start == ("start", [], {"model": "m1", "system_prompt": "Reply with the single word 'ok'."}, None)
    assert send == ("send", "hi", None) and end == ("end",)
    assert display.get_global_display() is shown


@pytest.mark.parametrize("answer, expected", [(None, None), (7, 7), (2.9, 2), (True, 1)])
def test_check_limit_answer_is_a_whole_number(answer, expected):
    assert FakeProvider(minutes=answer).check_limit() == expected


def test_check_limit_refuses_a_non_number():
    p = FakeProvider(minutes="5")
    with pytest.raises(TypeError):
        p.check_limit()
    assert p.log[-1] == ("end",)


def test_check_limit_start_failure_restores_display(shown):
    p = FakeProvider()
    p.start_error = RuntimeError("no agent")
    with pytest.raises(RuntimeError, match="no agent"):
        p.check_limit()
    assert [e[0] for e in p.log] == ["start"]
    assert display.get_global_display() is shown


def test_check_limit_send_failure_ends_session(shown):
    p = FakeProvider(send_error=RuntimeError("turn failed"))
    with pytest.raises(RuntimeError, match="turn failed"):
        p.check_limit()
    assert [e[0] for e in p.log] == ["start", "send", "end"]
    assert display.get_global_display() is shown


def test_check_limit_end_error_replaces_send_error(shown):
    p = FakeProvider(send_error=RuntimeError("turn failed"), end_error=ValueError("end failed"))
    with pytest.raises(ValueError, match="end failed") as err:
        p.check_limit()
    assert isinstance(err.value.__context__, RuntimeError)
    assert display.get_global_display() is shown


def test_check_limit_probe_options(shown):
    class Probing(FakeProvider):
        def __init__(self, probe):
            super().__init__()
            self.probe = probe

        def _limit_probe_kwargs(self):
            return self.probe

    p = Probing({"disallowed_tools": ["Bash"]})
    p.check_limit()
    assert p.log[0][2]["disallowed_tools"] == ["Bash"]
    for bad in ({"model": "x"}, 5):
        p = Probing(bad)
        with pytest.raises(TypeError):
            p.check_limit()
        assert p.log == []
        assert display.get_global_display() is shown


def test_check_health_without_probe(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    h = FakeProvider().check_health(live=True)
    assert (h.provider, h.installed, h.binary_path, h.auth, h.probed) == ("fake", False, None, None, False)


class InstalledProvider(FakeProvider):
    def find_binary(self):
        return "/usr/bin/fake"


@pytest.mark.parametrize("minutes, limited", [(None, False), (0, True), (30, True)])
def test_check_health_live(minutes, limited):
    h = InstalledProvider(minutes=minutes).check_health(live=True, model="m")
    assert (h.installed, h.binary_path, h.probed, h.rate_limited, h.wait_minutes, h.error) == (
        True, "/usr/bin/fake", True, limited, minutes, None)


def test_check_health_reports_probe_error_as_text():
    h = InstalledProvider(send_error=RuntimeError("boom")).check_health(live=True)
    assert (h.probed, h.rate_limited, h.wait_minutes, h.error) == (True, False, None, "boom")


def test_check_health_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        InstalledProvider(send_error=KeyboardInterrupt()).check_health(live=True)


def test_check_health_call_order():
    order = []

    class Watched(InstalledProvider):
        def find_binary(self):
            order.append("find_binary")
            return None

        @property
        def name(self):
            order.append("name")
            return "fake"

        def check_auth(self):
            order.append("check_auth")
            return "signal"

    h = Watched().check_health()
    assert order == ["find_binary", "name", "check_auth"] and h.auth == "signal"


def test_restore_from_trajectory_copies_list_and_shares_records():
    usage = UsageStats(input_tokens=3)
    turn = Turn(input="a", output=[], usage=usage, duration_ms=5)
    traj = Trajectory(turns=[turn], usage=usage, duration_ms=5, created_at="2020-01-01T00:00:00+00:00")
    s = FakeSession([])
    s._restore_from_trajectory(traj)
    assert s._turns == [turn] and s._turns is not traj.turns and s._turns[0] is turn
    assert s._total_usage is usage and s._total_duration_ms == 5 and s._has_sent is True
    assert s._created_at == "2020-01-01T00:00:00+00:00"
    s._turns.append("more")
    assert traj.turns == [turn]


@pytest.mark.parametrize("created", ["", None])
def test_restore_keeps_own_creation_time_when_none_stored(created):
    s = FakeSession([])
    s._restore_from_trajectory(Trajectory(created_at=created))
    assert s._created_at == "2026-01-01T00:00:00+00:00" and s._has_sent is True and s._turns == []


def test_restore_stops_at_a_missing_attribute():
    class Partial:
        turns = []
        usage = UsageStats()

    s = FakeSession([])
    with pytest.raises(AttributeError):
        s._restore_from_trajectory(Partial())
    assert s._total_usage == UsageStats() and s._has_sent is False
