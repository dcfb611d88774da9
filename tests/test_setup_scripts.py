"""The scripts name the Debian packages missing for the build, from the one list the README shows."""
import os
import re
import subprocess
import sys

import pytest

from host_tools import PACKAGES

ROOT = PACKAGES.parent.parent


def listed_packages():
    return [line.split()[0] for line in PACKAGES.read_text().splitlines() if line and not line.startswith("#")]


def test_readme_installs_the_listed_packages():
    readme = (ROOT / "README.md").read_text()
    command = re.search(r"^ +apt-get install ((?:.*\\\n)*.*)$", readme, re.M).group(1)
    assert command.replace("\\\n", " ").split() == listed_packages()


def path_without(tmp_path, hidden):
    """A directory of links to every program on PATH but those `hidden` matches, to serve as PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for d in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            target = os.path.join(d, name)
            if not hidden(name) and not (bin_dir / name).exists() and os.access(target, os.X_OK):
                os.symlink(target, bin_dir / name)
    return str(bin_dir)


@pytest.mark.parametrize("hidden, named", [
    (lambda n: n == "cmake", ["cmake"]),
    (lambda n: n == "ninja", ["ninja-build"]),
    (lambda n: n in ("g++", "c++"), ["g++"]),
    (lambda n: n.startswith("python"), ["python3", "python3-dev", "python3-venv"]),
], ids=["cmake", "ninja", "g++", "python"])
def test_missing_build_packages_are_named_before_anything_is_made(tmp_path, hidden, named):
    venv = sys.prefix if not named[0].startswith("python") else str(tmp_path / "venv")
    env = {"PATH": path_without(tmp_path, hidden), "HOME": str(tmp_path), "VENV": venv}
    r = subprocess.run(["bash", "-c", "source scripts/setup-env.sh"], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.splitlines()[:2] == [f"Not installed, needed to build: {' '.join(named)}",
                                         f"On Debian/Ubuntu: apt-get install {' '.join(named)}"]
    assert not (tmp_path / "venv").exists()
