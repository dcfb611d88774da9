import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings, strategies as st

from orv.models import Trajectory, UsageStats, write_trajectory
from orv.quicktally import QuickTally


def store(path, cost=1.0, session="s"):
    path.parent.mkdir(parents=True, exist_ok=True)
    write_trajectory(Trajectory(agent="codex", model="gpt-5.5", session_id=session,
                                usage=UsageStats(input_tokens=1, cost_usd=cost)), path)
    return path


class Counting(QuickTally):
    calls = []

    @classmethod
    def from_path(cls, path):
        cls.calls.append(path)
        return super().from_path(path)


@pytest.fixture(autouse=True)
def _reset():
    Counting.calls = []


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    store(root / "sessions" / "a" / "trajectory.json", 1.0, "a")
    store(root / "sessions" / "b" / "trajectory.json", 2.0, "b")
    store(root / "other" / "run.traj.json", 4.0, "c")
    return root


def paths(records):
    return [r.path for r in records]


def test_default_patterns_group_canonical_files_first(tree):
    records = list(QuickTally.iter_directory(tree))
    got = paths(records)
    assert sorted(got[:2]) == [tree / "sessions/a/trajectory.json", tree / "sessions/b/trajectory.json"]
    assert got[2:] == [tree / "other/run.traj.json"]
    assert all(isinstance(p, pathlib.Path) for p in got)
    assert QuickTally.directory_total_cost(tree) == 7.0


def test_file_directly_in_the_directory_and_nested_levels(tree):
    store(tree / "trajectory.json", 8.0)
    store(tree / "x" / "y" / "z" / "deep.traj.json", 16.0)
    assert QuickTally.directory_total_cost(str(tree)) == 31.0


def test_a_file_matched_by_several_patterns_is_yielded_once(tree):
    records = list(QuickTally.iter_directory(tree, patterns=["**/*.json", "**/trajectory.json"]))
    assert sorted(map(str, paths(records))) == sorted(map(str, [
        tree / "sessions/a/trajectory.json", tree / "sessions/b/trajectory.json", tree / "other/run.traj.json"]))


def test_directories_and_broken_links_are_passed_over(tree):
    (tree / "fake.traj.json").mkdir()
    (tree / "sessions" / "c").mkdir()
    (tree / "sessions" / "c" / "trajectory.json").symlink_to(tree / "missing")
    (tree / "linked.traj.json").symlink_to(tree / "other" / "run.traj.json")  # a link to a file counts
    got = paths(QuickTally.iter_directory(tree))
    assert tree / "fake.traj.json" not in got
    assert len(got) == 4 and tree / "linked.traj.json" in got


def test_symbolic_link_loop_ends(tree):
    (tree / "sessions" / "a" / "up").symlink_to(tree)
    (tree / "other" / "self").symlink_to(tree / "other")
    assert len(list(QuickTally.iter_directory(tree))) == 3
    # a wildcard component follows links, as the standard glob does: a finite walk
    pattern = "*/*/*/*/*/trajectory.json"
    got = sorted(paths(QuickTally.iter_directory(tree, patterns=[pattern])))
    assert got == [tree / "sessions/a/up/sessions/a/trajectory.json", tree / "sessions/a/up/sessions/b/trajectory.json"]
    assert got == sorted(tree.glob(pattern))


@pytest.mark.parametrize("skip, expected", [
    ({"sessions"}, {"other/run.traj.json"}),
    (["a"], {"sessions/b/trajectory.json", "other/run.traj.json"}),
    (("trajectory.json",), {"other/run.traj.json"}),
    ({"root"}, {"sessions/a/trajectory.json", "sessions/b/trajectory.json", "other/run.traj.json"}),
])
def test_skip_parts(tree, skip, expected):
    store(tree / "sessions" / "a" / "deeper" / "more" / "trajectory.json")
    if "a" in skip:
        expected = set(expected)
    elif "root" in skip:
        expected = set(expected) | {"sessions/a/deeper/more/trajectory.json"}
    got = {str(p.relative_to(tree)) for p in paths(QuickTally.iter_directory(tree, skip_parts=skip))}
    assert got == set(expected)


def test_total_with_skip_parts_and_of_nothing(tree, tmp_path):
    assert QuickTally.directory_total_cost(tree, skip_parts=["a"]) == 6.0
    assert QuickTally.directory_total_cost(tmp_path / "missing") == 0
    assert QuickTally.directory_total_cost(tree / "other" / "run.traj.json") == 0
    (tmp_path / "empty").mkdir()
    assert list(QuickTally.iter_directory(tmp_path / "empty")) == []


def test_unreadable_files_are_skipped_and_the_scan_goes_on(tree):
    (tree / "sessions" / "c").mkdir()
    (tree / "sessions" / "c" / "trajectory.json").write_text("")
    (tree / "sessions" / "d").mkdir()
    (tree / "sessions" / "d" / "trajectory.json").write_text("[1, 2]")
    # files json.loads refuses for nesting depth and for a number too long to convert
    (tree / "deep.traj.json").write_text('{"model": "m", "turns": ' + "[" * 200_000 + "]" * 200_000 + "}")
    huge = store(tree / "huge.traj.json", 8.0)
    huge.write_text(huge.read_text().replace('"duration_ms": 0', '"duration_ms": ' + "1" * 4301))
    assert '"duration_ms": 111' in huge.read_text()
    assert QuickTally.directory_total_cost(tree) == 7.0


def test_each_record_holds_only_its_own_files_values(tmp_path):
    full = store(tmp_path / "a.json", 3.5, "full")
    bare = tmp_path / "b.json"
    bare.write_text('{\n  "model": "m",\n  "usage": {\n    "output_tokens": 2\n  }\n}\n')
    first, second = QuickTally.iter_directory(tmp_path, patterns=["a.json", "b.json", "a.json"])
    assert first == QuickTally.from_path(full) and first.cost_usd == 3.5
    assert second == QuickTally(path=bare, model="m", output_tokens=2)


def test_record_paths_are_ordinary_paths(tree, monkeypatch):
    monkeypatch.chdir(tree.parent)
    for directory in (tree, "root"):
        for rec in QuickTally.iter_directory(directory):
            p, same = rec.path, pathlib.Path(str(rec.path))
            assert type(p) is type(same)
            assert (p, hash(p), str(p), repr(p), p.parts, p.parent, p.name, p.suffixes) == (
                same, hash(same), str(same), repr(same), same.parts, same.parent, same.name, same.suffixes)
            assert p.is_file() and p.relative_to(directory) == same.relative_to(directory)
            assert pickle.loads(pickle.dumps(p)) == p and p.with_suffix(".x") == same.with_suffix(".x")
            assert p in {same} and sorted([p, same]) == [p, same]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="pathlib before 3.12 builds paths without __init__")
def test_record_paths_follow_a_pathlib_that_builds_paths_differently(tree):
    # A pathlib whose constructor sets more than the raw text: every path a
    # scan yields must still be one that constructor made.
    code = textwrap.dedent(f"""
        import pathlib, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parents[2] / "python")!r})
        base_init = pathlib.PurePath.__init__
        def init(self, *args):
            base_init(self, *args)
            self._hash = 12345
        pathlib.PurePath.__init__ = init
        from orv.quicktally import QuickTally
        recs = list(QuickTally.iter_directory({str(tree)!r}))
        assert len(recs) == 3 and all(r.path._hash == 12345 for r in recs), recs
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ok", out.stderr


def test_relative_directory_gives_relative_paths(tree, monkeypatch):
    monkeypatch.chdir(tree.parent)
    assert sorted(map(str, paths(QuickTally.iter_directory("root")))) == [
        "root/other/run.traj.json", "root/sessions/a/trajectory.json", "root/sessions/b/trajectory.json"]
    monkeypatch.chdir(tree)
    assert sorted(map(str, paths(QuickTally.iter_directory(".")))) == [
        "other/run.traj.json", "sessions/a/trajectory.json", "sessions/b/trajectory.json"]


def test_scan_is_lazy_and_goes_through_the_class(tree):
    scan = Counting.iter_directory(tree / "late")
    store(tree / "late" / "trajectory.json")  # created after the call, before the first record
    store(tree / "late" / "s2" / "trajectory.json")
    first = next(scan)
    assert isinstance(first, Counting) and len(Counting.calls) == 1
    assert len(list(scan)) == 1
    assert list(scan) == []  # one pass only


def test_unknown_argument_fails_before_any_file_is_read(tree):
    with pytest.raises(TypeError):
        Counting.directory_total_cost(tree, bogus=1)
    with pytest.raises(TypeError):
        Counting.iter_directory(tree, ["**/*.json"])  # patterns is keyword-only
    assert Counting.calls == []


@pytest.mark.parametrize("bad, error", [("", ValueError), (".", ValueError), ("/abs/*.json", NotImplementedError)])
def test_bad_pattern_fails_when_the_scan_reaches_it(tree, bad, error):
    scan = QuickTally.iter_directory(tree, patterns=["**/*.traj.json", bad, "**/trajectory.json"])
    assert next(scan).path == tree / "other/run.traj.json"
    with pytest.raises(error):
        next(scan)
    assert list(scan) == []


def test_error_from_from_path_ends_the_scan(tree):
    class Failing(QuickTally):
        @classmethod
        def from_path(cls, path):
            raise RuntimeError("disk on fire")

    with pytest.raises(RuntimeError, match="disk on fire"):
        Failing.directory_total_cost(tree)


NAMES = ["a.json", "b.traj.json", ".hidden.json", "trajectory.json", "x[1].json", "é.json", "a-b.json", "!.json"]
GLOB_PIECES = ["*", "?", "**", "a", "b", "x", "sub", "[ab]", "[!a]", "[a-c]", "[", "]", ".json", ".traj",
               "trajectory", "é", "-", "!", "."]


def expected_glob(root, pattern):
    return sorted({str(p) for p in root.glob(pattern) if p.is_file() and QuickTally.from_path(p)})


@pytest.fixture(scope="module")
def glob_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("glob")
    for d in ["", "sub", "sub/deeper", "x", ".dot"]:
        for n in NAMES:
            store(root / d / n)
    (root / "sub" / "loop").symlink_to(root)
    (root / "x" / "link.json").symlink_to(root / "a.json")
    return root


component = st.lists(st.sampled_from(GLOB_PIECES), min_size=1, max_size=3).map("".join)


# The scan follows Path.glob's rules as of Python 3.13 (a last "**" matches
# files too, ...), so only such an interpreter is the reference; the table
# below pins the special cases for every version.
@pytest.mark.skipif(sys.version_info < (3, 13), reason="Path.glob before 3.13 follows older rules")
@settings(max_examples=300, deadline=None)
@given(st.lists(component, min_size=1, max_size=4).map("/".join))
def test_glob_matches_the_standard_library(glob_tree, pattern):
    try:
        expected = expected_glob(glob_tree, pattern)
    except (ValueError, NotImplementedError) as e:
        with pytest.raises(type(e)):
            list(QuickTally.iter_directory(glob_tree, patterns=[pattern]))
        return
    got = [str(p) for p in paths(QuickTally.iter_directory(glob_tree, patterns=[pattern]))]
    assert len(got) == len(set(got))
    assert sorted(got) == expected


LINKED = NAMES + ["link.json"]


@pytest.mark.parametrize("pattern, expected", [
    ("sub/../*.json", [f"sub/../{n}" for n in NAMES]),
    ("*/../x/*", [f"{d}/../x/{n}" for d in [".dot", "sub", "x"] for n in LINKED]),
    ("**/../a.json", [f"{d}/../a.json" for d in [".dot", "sub", "sub/deeper", "x"]]),
    ("sub/", []),
    ("**", [f"{d}{n}" for d in ["", ".dot/", "sub/", "sub/deeper/"] for n in NAMES] + [f"x/{n}" for n in LINKED]),
    ("**/**/b.*", [f"{d}b.traj.json" for d in ["", ".dot/", "sub/", "sub/deeper/", "x/"]]),
    ("./sub//*.json", [f"sub/{n}" for n in NAMES]),
    ("x/link.json", ["x/link.json"]),
    ("sub/loop/sub/*.json", [f"sub/loop/sub/{n}" for n in NAMES]),
])
def test_glob_special_components(glob_tree, pattern, expected):
    got = sorted(str(p) for p in paths(QuickTally.iter_directory(glob_tree, patterns=[pattern])))
    assert got == sorted(str(glob_tree / p) for p in expected)


def test_bundled_sample_trajectories():
    root = pathlib.Path(__file__).resolve().parents[2] / "examples" / "trajectories"
    records = {str(r.path.relative_to(root)): r for r in QuickTally.iter_directory(root)}
    assert set(records) == {"sessions/3f2a9c1e/trajectory.json", "sessions/7b41d0aa/trajectory.json",
                            "sessions/c09e5512/trajectory.json", "imported/nightly.traj.json",
                            "imported/compact.traj.json"}
    assert records["sessions/c09e5512/trajectory.json"].usage_limited is True
    assert QuickTally.directory_total_cost(root) == pytest.approx(sum(r.cost_usd for r in records.values()))
