"""What Python tooling sees of the modules: docstrings and signatures."""
import importlib
import inspect

import pytest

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
