"""What Python tooling sees of the modules: docstrings and signatures."""
import importlib
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PYTHON = ROOT / "python"

MODULES = [
    "orv.provider",
    "orv._pty",
    "orv._menu",
    "orv.providers.claude_code",
    "orv.providers.codex",
    "orv.providers.opencode",
    "orv.pricing",
    "orv.quicktally",
    "orv.mcp",
    "orv.toolkit",
    "orv.auth.collector",
    "orv.auth.status",
    "tarnwell.src.be.pagebinder",
    "tarnwell.src.be.promptfit",
    "tarnwell.src.be.updater.deltascan",
    "tarnwell.src.be.updater.arbormend",
    "tarnwell.src.be.updater.ownership",
    "tarnwell.mcp.workspace",
]


@pytest.mark.parametrize("name", MODULES)
def test_every_module_has_a_one_line_docstring(name):
    doc = importlib.import_module(name).__doc__
    assert doc and "\n" not in doc.strip()


def _bound_session_method():
    from orv.providers.codex import CodexProvider
    return CodexProvider().resume_session


@pytest.mark.parametrize("module, path, expected", [
    ("orv.pricing", "compute_cost", "(agent, model, usage)"),
    ("orv._pty", "drive_interactive_pty", "(cmd, *, env=None, cwd=None, capture_bytes=0, on_exit=None)"),
    ("orv.provider", "Provider.check_health", "(self, *, live=False, model=None)"),
    ("orv.provider", "Provider.start_session", "(self, mcp_servers, **kwargs)"),
    ("orv.provider", "ProviderSession.send", "(self, message)"),
    ("orv.quicktally", "QuickTally.from_path", "(path)"),
    ("orv.quicktally", "QuickTally.iter_directory",
     "(directory, *, patterns=('**/trajectory.json', '**/*.traj.json'), skip_parts=())"),
    ("tarnwell.src.be.updater.deltascan", "DeltaScan.record_for", "(self, cid)"),
    ("tarnwell.src.be.pagebinder", "crosslink_docs", "(working_dir, module_tree, components=None)"),
])
def test_signatures_of_functions_and_methods(module, path, expected):
    obj = importlib.import_module(module)
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


def test_bound_methods_leave_out_the_instance_and_keep_their_names():
    method = _bound_session_method()
    assert str(inspect.signature(method)) == "(mcp_servers, *, session_id, resume_key, trajectory=None, **options)"
    assert method.__func__.__qualname__ == "CodexProvider.resume_session"
    assert method.__func__.__module__ == "orv.providers.codex"
    from orv.pricing import compute_cost
    assert repr(compute_cost) == "<built-in function compute_cost>"


def test_module_functions_do_not_bind_when_stored_on_a_class():
    from orv.pricing import unset_user_pricing

    class Holder:
        f = unset_user_pricing

    assert Holder().f is unset_user_pricing


def test_every_module_ships_a_stub_in_a_typed_package():
    for name in MODULES:
        stub = PYTHON / (name.replace(".", "/") + ".pyi")
        assert stub.is_file(), stub
        assert (stub.parent / "py.typed").is_file(), stub.parent


def run_mypy(tool, *args, cache):
    # The cache goes to a temporary directory, nothing into the checkout
    # (stubtest writes its cache in the current directory whatever the
    # environment says).
    cache.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, MYPYPATH=str(PYTHON), PYTHONPATH=str(PYTHON), MYPY_CACHE_DIR=str(cache))
    return subprocess.run([sys.executable, "-m", tool, *args], cwd=cache, env=env, capture_output=True,
                          text=True, timeout=600)


def test_stubs_parse_and_agree_with_the_modules(tmp_path):
    r = run_mypy("mypy.stubtest", "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt"), *MODULES,
                 cache=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


# Each line misuses an entry point; mypy can flag them only from the stubs'
# types.
MISUSES = [
    ("from orv.pricing import compute_cost", 'name: str = compute_cost("codex", "m", None)'),
    ("from orv.provider import Provider", "Provider()"),
    ("from orv.quicktally import QuickTally", "QuickTally.from_path(3)"),
    ("from orv.quicktally import QuickTally", "QuickTally.from_path('t.json').cost_usd"),
    ("from orv._pty import drive_interactive_pty", "drive_interactive_pty('ls')"),
    ("from orv.providers.codex import CodexProvider", "CodexProvider().start_session([]).send(b'hi')"),
    ("from tarnwell.src.be.pagebinder import crosslink_docs", "crosslink_docs('.', {}).links_added.upper()"),
    ("from tarnwell.src.be.updater.deltascan import diff_graphs", "diff_graphs({}, {}).records['x'].similarity + 1"),
    ("from tarnwell.src.be.promptfit import input_budget", "input_budget('4096', 100)"),
]


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy's findings, by file name and line, over the typed example and the misuses."""
    tmp = tmp_path_factory.mktemp("mypy")
    imports = sorted({imp for imp, _ in MISUSES})
    misuse = tmp / "misuse.py"
    misuse.write_text("\n".join(imports + [use for _, use in MISUSES]) + "\n")
    example = ROOT / "tests" / "typed_usage.py"
    r = run_mypy("mypy", "--follow-imports=silent", str(example), str(misuse), cache=tmp / "cache")
    found = {}
    for line in r.stdout.splitlines():
        if ": error:" in line:
            path, number = line.split(":")[:2]
            found.setdefault(Path(path).name, set()).add(int(number))
    return found, r.stdout, len(imports)


def test_a_typed_example_of_the_main_entry_points_type_checks(checked):
    found, report, _ = checked
    assert "typed_usage.py" not in found, report


def test_misuse_of_the_entry_points_is_reported(checked):
    found, report, first = checked
    assert found.get("misuse.py") == set(range(first + 1, first + len(MISUSES) + 1)), report
