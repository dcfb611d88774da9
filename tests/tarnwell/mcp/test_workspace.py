import hashlib
import json
import logging
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time
import errno

import pytest
from hypothesis import given, settings, strategies as st

from tarnwell.mcp.workspace import SessionWorkspace, _safe_filename, _WORKSPACE_REL


def reference_name(component_id):
    """The naming rule written with the host's own re and hashlib."""
    digest = hashlib.sha1(component_id.encode("utf-8")).hexdigest()[:8]
    return re.sub(r"[^\w\-.]", "__", component_id)[:180] + "_" + digest + ".src"


def sha8(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()[:8]


def leftovers(directory):
    return sorted(p.name for p in pathlib.Path(directory).rglob("*") if p.name.endswith(".tmp"))


@pytest.fixture
def repo(tmp_path):
    r = tmp_path / "repo"
    r.mkdir()
    (r / "README.md").write_text("keep me")
    return r


# --- file names -----------------------------------------------------------------

@pytest.mark.parametrize(
    "component_id, sanitised",
    [
        ("src/main.py::MyClass", "src__main.py____MyClass"),
        ("a/b", "a__b"),
        ("a:b", "a__b"),
        ("src/a-b.py", "src__a-b.py"),
        ("src/a_b.py", "src__a_b.py"),
        ("", ""),
        ("Größe/名前", "Größe__名前"),
        ("e\u0301", "e__"),  # combining accent is no word character
        ("line\nbreak", "line__break"),
        ("x" * 300, "x" * 180),
        ("y" * 179 + "/", "y" * 179 + "_"),  # the cut splits a replacement
    ],
)
def test_safe_filename(component_id, sanitised):
    assert _safe_filename(component_id) == sanitised + "_" + sha8(component_id) + ".src"


def test_safe_filename_lengths_and_collisions():
    assert len(_safe_filename("x" * 300)) == 193
    assert len(_safe_filename("")) == 13
    assert _safe_filename("a/b") != _safe_filename("a:b")


@given(st.text())
@settings(max_examples=500)
def test_safe_filename_matches_python(component_id):
    assert _safe_filename(component_id) == reference_name(component_id)


def test_safe_filename_word_rule_over_every_code_point():
    # 90 characters give at most 180 sanitised ones, so nothing is cut.
    chars = [chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000]
    for k in range(0, len(chars), 90):
        chunk = "".join(chars[k:k + 90])
        assert _safe_filename(chunk) == reference_name(chunk), hex(ord(chunk[0]))


def test_safe_filename_refuses_non_text():
    with pytest.raises(TypeError, match="component_id"):
        _safe_filename(b"abc")


# --- construction ---------------------------------------------------------------

def test_constructor_creates_directories_and_logs(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="tarnwell.mcp.workspace")
    ws = SessionWorkspace(tmp_path / "new" / "repo", "s1")
    assert ws.root == tmp_path / "new" / "repo" / ".tarnwell" / "sessions" / "s1"
    assert isinstance(ws.root, pathlib.Path)
    assert (ws.root / "sources").is_dir()
    assert _WORKSPACE_REL == pathlib.Path(".tarnwell", "sessions")
    [record] = [r for r in caplog.records if r.name == "tarnwell.mcp.workspace"]
    assert (record.levelno, record.msg, record.args) == (logging.DEBUG, "Workspace created at %s", (ws.root,))


def test_relative_repo_path_stays_relative(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ws = SessionWorkspace("repo", "s")
    assert ws.root == pathlib.Path("repo/.tarnwell/sessions/s")
    assert not ws.root.is_absolute()
    assert (tmp_path / "repo/.tarnwell/sessions/s/sources").is_dir()


def test_constructing_again_keeps_files(repo):
    first = SessionWorkspace(repo, "s")
    first.write_json("summary.json", {"n": 1})
    second = SessionWorkspace(str(repo), "s")
    assert second.root == first.root
    assert second.read_json("summary.json") == {"n": 1}


@pytest.mark.parametrize("session_id", ["", ".", "..", "a/b", "/tmp/x", "a\0b"])
def test_bad_session_ids_are_refused_before_anything_is_created(repo, session_id):
    with pytest.raises(ValueError):
        SessionWorkspace(repo, session_id)
    assert not (repo / ".tarnwell").exists()


@pytest.mark.parametrize("session_id", ["a..b", ".hidden", "séance-1"])
def test_single_component_ids_are_accepted(repo, session_id):
    assert SessionWorkspace(repo, session_id).root.name == session_id


def test_constructor_reports_a_file_in_the_way(repo):
    (repo / ".tarnwell").write_text("")
    with pytest.raises(OSError):
        SessionWorkspace(repo, "s")


@pytest.mark.parametrize("call", [
    lambda r: SessionWorkspace(r, 5),
    lambda r: SessionWorkspace(r, "s").write_json(b"x.json", {}),
    lambda r: SessionWorkspace(r, "s").read_json(None),
    lambda r: SessionWorkspace(r, "s").write_component_source("id", 1),
    lambda r: SessionWorkspace(r, "s").write_component_source("id", "src", language=None),
])
def test_non_text_arguments_are_type_errors(repo, call):
    with pytest.raises(TypeError):
        call(repo)


# --- JSON files -----------------------------------------------------------------

@pytest.mark.parametrize(
    "data, expected",
    [
        ({}, b"{}"),
        ([], b"[]"),
        ([1, 2], b"[\n  1,\n  2\n]"),
        ({"b": {"x": []}, "a": "\u00e9"}, b'{\n  "b": {\n    "x": []\n  },\n  "a": "\xc3\xa9"\n}'),
        (None, b"null"),
    ],
)
def test_write_json_format(repo, data, expected):
    ws = SessionWorkspace(repo, "s")
    path = ws.write_json("data.json", data)
    assert path == ws.root / "data.json"
    assert path.read_bytes() == expected
    assert path.read_bytes() == json.dumps(data, indent=2, ensure_ascii=False).encode()


@pytest.mark.parametrize("bad", [{"x": object()}, "\ud800"])
def test_unwritable_value_keeps_the_old_file(repo, bad):
    ws = SessionWorkspace(repo, "s")
    ws.write_json("a.json", {"old": True})
    with pytest.raises((TypeError, ValueError)):
        ws.write_json("a.json", bad)
    assert ws.read_json("a.json") == {"old": True}
    assert leftovers(ws.root) == []


def test_self_containing_value_is_refused(repo):
    loop = []
    loop.append(loop)
    ws = SessionWorkspace(repo, "s")
    with pytest.raises(ValueError):
        ws.write_json("a.json", loop)
    assert not (ws.root / "a.json").exists()


def test_replacing_a_file_keeps_its_mode(repo):
    ws = SessionWorkspace(repo, "s")
    path = ws.write_json("a.json", 1)
    path.chmod(0o640)
    ws.write_json("a.json", 2)
    assert path.stat().st_mode & 0o777 == 0o640
    assert ws.read_json("a.json") == 2


def test_failed_write_leaves_old_content_and_no_temporary(repo):
    # A file-size limit makes the write fail part-way, as a full disk would.
    ws = SessionWorkspace(repo, "s")
    ws.write_json("big.json", {"old": "content"})
    script = textwrap.dedent(f"""
        import resource, signal, sys
        from tarnwell.mcp.workspace import SessionWorkspace
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        ws = SessionWorkspace({str(repo)!r}, "s")
        try:
            ws.write_json("big.json", ["x" * 100] * 1000)
        except OSError as e:
            print(type(e).__name__)
            sys.exit(0)
        sys.exit(1)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "OSError"
    assert ws.read_json("big.json") == {"old": "content"}
    assert leftovers(ws.root) == []


def test_directory_at_the_path(repo):
    ws = SessionWorkspace(repo, "s")
    (ws.root / "d.json").mkdir()
    with pytest.raises(IsADirectoryError):
        ws.write_json("d.json", {})
    with pytest.raises(IsADirectoryError):
        ws.read_json("d.json")
    assert leftovers(ws.root) == []


def test_a_fifo_at_the_path_is_refused_without_waiting(repo):
    ws = SessionWorkspace(repo, "s")
    os.mkfifo(ws.root / "p.json")
    with pytest.raises(OSError) as e:
        ws.read_json("p.json")
    assert (e.value.errno, e.value.strerror) == (errno.EINVAL, "Not a regular file")
    assert e.value.filename.endswith("p.json")


@pytest.mark.parametrize("name", ["../escape.json", "../../x.json", "/tmp/abs.json", "sub/../../x.json", ".."])
def test_names_leading_outside_are_refused(repo, name):
    ws = SessionWorkspace(repo, "s")
    with pytest.raises(ValueError):
        ws.write_json(name, {"x": 1})
    with pytest.raises(ValueError):
        ws.read_json(name)
    assert sorted(p.name for p in repo.iterdir()) == [".tarnwell", "README.md"]
    assert sorted(p.name for p in ws.root.parent.iterdir()) == ["s"]


def test_names_into_subdirectories(repo):
    ws = SessionWorkspace(repo, "s")
    assert ws.write_json("sources/index.json", [1]) == ws.root / "sources" / "index.json"
    assert ws.read_json("sources/index.json") == [1]
    assert ws.write_json("a..b.json", 1).name == "a..b.json"
    with pytest.raises(FileNotFoundError):
        ws.write_json("missing/x.json", {})


@pytest.mark.parametrize("name", ["sub/", "", ".", "sub/.", "sources/"])
def test_names_without_a_file_name_are_refused(repo, name):
    ws = SessionWorkspace(repo, "s")
    (ws.root / "sub").mkdir()
    with pytest.raises(ValueError):
        ws.write_json(name, {"x": 1})
    with pytest.raises(ValueError):
        ws.read_json(name)
    assert sorted(p.name for p in ws.root.iterdir()) == ["sources", "sub"]
    assert not any(ws.root.rglob("*.*"))


# --- symbolic links planted in the workspace --------------------------------------

def move_out(path, outside):
    """Moves a real directory out and leaves a link to it in its place: following the
    link would still work, which is what must not happen."""
    path.rename(outside)
    path.symlink_to(outside, target_is_directory=True)
    return path


def everything_in(directory):
    return sorted((str(p.relative_to(directory)), p.read_bytes() if p.is_file() else None)
                  for p in directory.rglob("*"))


# Each row: which entry becomes a link, the calls that must refuse it, and whether
# constructing the workspace again meets it.
WRITE_JSON = lambda ws: ws.write_json("summary.json", {"n": 1})
WRITE_SUB = lambda ws: ws.write_json("sub/summary.json", {"n": 1})
WRITE_SOURCE = lambda ws: ws.write_component_source("pkg.mod::f", "x")
READ_JSON = lambda ws: ws.read_json("summary.json")
READ_SUB = lambda ws: ws.read_json("sub/summary.json")


@pytest.mark.parametrize("linked, calls, on_construction", [
    (".tarnwell", [WRITE_JSON, WRITE_SUB, WRITE_SOURCE, READ_JSON, READ_SUB], True),
    (".tarnwell/sessions", [WRITE_JSON, WRITE_SUB, WRITE_SOURCE, READ_JSON, READ_SUB], True),
    (".tarnwell/sessions/s", [WRITE_JSON, WRITE_SUB, WRITE_SOURCE, READ_JSON, READ_SUB], True),
    (".tarnwell/sessions/s/sources", [WRITE_SOURCE], True),
    (".tarnwell/sessions/s/sub", [WRITE_SUB, READ_SUB], False),
])
def test_links_on_the_walk_are_refused(repo, tmp_path, linked, calls, on_construction):
    ws = SessionWorkspace(repo, "s")
    (ws.root / "sub").mkdir()
    ws.write_json("summary.json", {"old": 1})
    ws.write_json("sub/summary.json", {"old": 1})
    outside = tmp_path / "outside"
    link = move_out(repo / linked, outside)
    before = everything_in(outside)
    for call in calls:
        with pytest.raises(OSError) as err:
            call(ws)
        assert err.value.errno == errno.ELOOP and err.value.filename == str(link)
    if on_construction:
        with pytest.raises(OSError) as err:
            SessionWorkspace(repo, "s")
        assert err.value.errno == errno.ELOOP and err.value.filename == str(link)
    assert everything_in(outside) == before
    assert link.is_symlink()


def test_a_linked_file_is_neither_read_nor_written_through(repo, tmp_path):
    ws = SessionWorkspace(repo, "s")
    secret = tmp_path / "secret.json"
    secret.write_text('{"token": "x"}')
    secret.chmod(0o600)
    (ws.root / "summary.json").symlink_to(secret)
    with pytest.raises(OSError) as err:
        ws.read_json("summary.json")
    assert err.value.errno == errno.ELOOP
    # A write replaces the link itself, atomically, and leaves its target alone.
    ws.write_json("summary.json", {"n": 1})
    assert not (ws.root / "summary.json").is_symlink()
    assert ws.read_json("summary.json") == {"n": 1}
    assert secret.read_text() == '{"token": "x"}'
    mask = os.umask(0)
    os.umask(mask)
    assert (ws.root / "summary.json").stat().st_mode & 0o777 == 0o666 & ~mask


def test_repository_root_may_be_reached_through_links(repo, tmp_path):
    via = tmp_path / "via"
    via.symlink_to(repo)
    ws = SessionWorkspace(via / ".", "s")
    assert ws.write_json("summary.json", [1]) == via / ".tarnwell" / "sessions" / "s" / "summary.json"
    assert ws.read_json("summary.json") == [1]
    ws.write_component_source("c", "x")
    assert (repo / ".tarnwell" / "sessions" / "s" / "summary.json").is_file()
    ws.cleanup()
    assert sorted(p.name for p in repo.iterdir()) == ["README.md"]


def test_cleanup_never_reaches_through_a_linked_parent(repo, tmp_path):
    ws = SessionWorkspace(repo, "s")
    outside = tmp_path / "outside"
    move_out(repo / ".tarnwell" / "sessions", outside)
    ws.cleanup()
    assert (outside / "s" / "sources").is_dir()
    assert (repo / ".tarnwell" / "sessions").is_symlink()


def test_links_swapped_in_during_writes_never_lead_outside(repo, tmp_path):
    ws = SessionWorkspace(repo, "s")
    outside = tmp_path / "outside"
    outside.mkdir()
    sources = ws.root / "sources"
    held = ws.root / "held"
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            sources.rename(held)
            sources.symlink_to(outside, target_is_directory=True)
            sources.unlink()
            held.rename(sources)

    swapper = threading.Thread(target=swap)
    swapper.start()
    outcomes = set()
    try:
        # Five thousand writes, and on until the race has gone both ways (a
        # write landed, and one met the link) however the threads are
        # scheduled; the bound only stops a run where it never does.
        deadline = time.monotonic() + 120
        n = 0
        while (n < 5000 or not {"written", "ELOOP"} <= outcomes) and time.monotonic() < deadline:
            try:
                ws.write_component_source(f"c{n % 50}", "x")
                outcomes.add("written")
            except OSError as e:
                outcomes.add(errno.errorcode[e.errno])
            n += 1
    finally:
        stop.set()
        swapper.join()
    assert list(outside.iterdir()) == []
    assert "written" in outcomes and "ELOOP" in outcomes, outcomes
    assert leftovers(ws.root) == []


@pytest.mark.parametrize(
    "content, error",
    [
        (b"{not json", json.JSONDecodeError),
        (b'\xef\xbb\xbf{"a": 1}', ValueError),  # byte-order mark
        (b'"\xff"', UnicodeDecodeError),
    ],
)
def test_read_json_errors(repo, content, error):
    ws = SessionWorkspace(repo, "s")
    (ws.root / "bad.json").write_bytes(content)
    with pytest.raises(error):
        ws.read_json("bad.json")


def test_read_json_missing_and_null(repo):
    ws = SessionWorkspace(repo, "s")
    assert ws.read_json("component_index.json") is None
    (ws.root / "null.json").write_text("null")
    assert ws.read_json("null.json") is None
    assert ws.read_json("nul\0.json") is None


def test_sessions_side_by_side_and_shared(repo):
    a = SessionWorkspace(repo, "a")
    b = SessionWorkspace(repo, "b")
    a.write_json("summary.json", {"who": "a"})
    b.write_json("summary.json", {"who": "b"})
    assert a.read_json("summary.json") == {"who": "a"}
    assert b.read_json("summary.json") == {"who": "b"}
    again = SessionWorkspace(repo, "a")
    assert again.read_json("summary.json") == {"who": "a"}
    value = {"nested": [1, 2.5, None, True, "ü"], "empty": {}}
    again.write_json("changes.json", value)
    assert a.read_json("changes.json") == value


# --- component sources ----------------------------------------------------------

@pytest.mark.parametrize(
    "args, expected",
    [
        (("pkg.mod::f", "def f():\n    pass\n", "python"), "// Component: pkg.mod::f\n// Language: python\ndef f():\n    pass\n"),
        (("x", "int x;"), "// Component: x\n// Language: \nint x;"),
        (("a\nb", "", "c\nd"), "// Component: a\nb\n// Language: c\nd\n"),
    ],
)
def test_write_component_source(repo, args, expected):
    ws = SessionWorkspace(repo, "s")
    path = ws.write_component_source(*args)
    assert path == ws.root / "sources" / _safe_filename(args[0])
    assert path.read_bytes() == expected.encode("utf-8")


def test_component_source_rewrite_and_keywords(repo):
    ws = SessionWorkspace(repo, "s")
    first = ws.write_component_source(component_id="c", source="one", language="go")
    second = ws.write_component_source("c", "two")
    assert first == second
    assert second.read_text() == "// Component: c\n// Language: \ntwo"


def test_too_long_file_name_fails_with_os_error(repo):
    ws = SessionWorkspace(repo, "s")
    with pytest.raises(OSError):
        ws.write_component_source("名" * 200, "x")
    assert leftovers(ws.root) == []


# --- cleanup --------------------------------------------------------------------

def test_cleanup_of_last_session_removes_product_directories(repo, caplog):
    caplog.set_level(logging.DEBUG, logger="tarnwell.mcp.workspace")
    ws = SessionWorkspace(repo, "s")
    ws.write_json("summary.json", {})
    ws.write_component_source("c", "x")
    ws.cleanup()
    ws.cleanup()  # nothing left: no error, logged again
    assert sorted(p.name for p in repo.iterdir()) == ["README.md"]
    assert (repo / "README.md").read_text() == "keep me"
    lines = [r.getMessage() for r in caplog.records if r.msg == "Workspace cleaned up: %s"]
    assert lines == [f"Workspace cleaned up: {ws.root}"] * 2
    assert ws.read_json("summary.json") is None
    with pytest.raises(FileNotFoundError):
        ws.write_json("summary.json", {})
    with pytest.raises(FileNotFoundError):
        ws.write_component_source("c", "x")


def test_cleanup_leaves_other_sessions_and_files(repo):
    mine = SessionWorkspace(repo, "mine")
    other = SessionWorkspace(repo, "other")
    other.write_json("summary.json", {"keep": 1})
    mine.cleanup()
    assert not mine.root.exists()
    assert other.read_json("summary.json") == {"keep": 1}
    other.cleanup()
    assert not (repo / ".tarnwell").exists()


def test_cleanup_keeps_product_directory_holding_other_files(repo):
    ws = SessionWorkspace(repo, "s")
    (repo / ".tarnwell" / ".keep").write_text("")
    ws.cleanup()
    assert sorted(p.name for p in (repo / ".tarnwell").iterdir()) == [".keep"]


def test_cleanup_never_follows_symbolic_links(repo, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.txt").write_text("x")
    ws = SessionWorkspace(repo, "s")
    (ws.root / "link").symlink_to(outside)
    (ws.root / "sources" / "file-link").symlink_to(outside / "precious.txt")
    ws.cleanup()
    assert not (repo / ".tarnwell").exists()
    assert (outside / "precious.txt").read_text() == "x"


def test_cleanup_leaves_a_symlinked_root_alone(repo, tmp_path):
    target = tmp_path / "target"
    (target / "sources").mkdir(parents=True)
    (target / "data.json").write_text("1")
    ws = SessionWorkspace(repo, "s")
    sessions = repo / ".tarnwell" / "sessions"
    (sessions / "s" / "sources").rmdir()
    (sessions / "s").rmdir()
    (sessions / "s").symlink_to(target)
    ws.cleanup()
    assert (target / "data.json").read_text() == "1"
    assert (sessions / "s").is_symlink()


@pytest.mark.skipif(os.geteuid() == 0, reason="root may remove anything")
def test_cleanup_goes_on_past_what_it_cannot_remove(repo):
    ws = SessionWorkspace(repo, "s")
    locked = ws.root / "locked"
    locked.mkdir()
    (locked / "stuck.txt").write_text("")
    ws.write_json("gone.json", {})
    locked.chmod(0o500)
    try:
        ws.cleanup()
        assert (locked / "stuck.txt").exists()
        assert not (ws.root / "gone.json").exists()
        assert not (ws.root / "sources").exists()
        assert (repo / ".tarnwell" / "sessions").is_dir()
    finally:
        locked.chmod(0o700)
