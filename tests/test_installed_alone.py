"""The compiled modules installed without (some of) the host's Python modules."""
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from test_public_surface import MODULES, PYTHON, ROOT

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
IMPORT = """
import importlib, sys
try:
    importlib.import_module(sys.argv[1])
except ImportError as e:
    print(f"{type(e).__name__}: {e}")
    sys.exit(3)
"""


def install_tree(root, python_files):
    """A site directory holding what the wheel installs (the built modules and
    the data beside them), and the stand-ins `python_files` accepts."""
    for f in PYTHON.rglob("*"):
        rel = f.relative_to(PYTHON)
        if "__pycache__" in rel.parts or not f.is_file():
            continue
        if (f.name.endswith(SUFFIX) or f.suffix == ".json" or f.name == "orv-tree-watcher"
                or (f.suffix == ".py" and python_files(rel))):
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).symlink_to(f)
    return root


def import_in(root, name):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(root)
    r = subprocess.run([sys.executable, "-c", IMPORT, name], cwd=root, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode in (0, 3), r.stderr
    return r.stdout.strip() if r.returncode else None


def dotted(rel):
    return ".".join(rel.with_suffix("").parts[:-1] if rel.name == "__init__.py" else rel.with_suffix("").parts)


@pytest.fixture(scope="module")
def wheel_alone(tmp_path_factory):
    return install_tree(tmp_path_factory.mktemp("site"), lambda rel: False)


@pytest.mark.parametrize("name", MODULES)
def test_a_module_missing_a_host_module_names_it(wheel_alone, name):
    error = import_in(wheel_alone, name)
    if error is None:
        return  # imports no host module at import time
    m = re.fullmatch(rf"ImportError: {re.escape(name)} needs the host application's module "
                     r"([\w.]+), which is not installed \(No module named '\1'\).*", error)
    assert m, error
    missing = Path(*m.group(1).split("."))
    assert (PYTHON / missing.with_suffix(".py")).exists() or (PYTHON / missing / "__init__.py").exists()
    # the README lists it, or a module inside it
    assert re.search(rf"`{re.escape(m.group(1))}[`.]", (ROOT / "README.md").read_text())


# One host module absent among the stand-ins, found by the module itself or
# by another of our modules it imports (orv.provider, for the providers).
@pytest.mark.parametrize("absent, name", [
    ("orv.models", "orv.quicktally"),
    ("orv.logger", "orv.providers.claude_code"),
    ("orv.logger", "orv.providers.opencode"),
    ("tarnwell.src.be.updater.tree", "tarnwell.src.be.updater.ownership"),
    ("tarnwell.src.be.dependency_analyzer.models.core", "tarnwell.src.be.updater.deltascan"),
])
def test_one_host_module_absent(tmp_path, absent, name):
    root = install_tree(tmp_path, lambda rel: dotted(rel) != absent)
    error = import_in(root, name)
    assert error and error.startswith("ImportError: ") and f"module {absent}, which is not installed" in error
    assert import_in(install_tree(tmp_path / "all", lambda rel: True), name) is None
