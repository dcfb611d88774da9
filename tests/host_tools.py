"""Tests that run a program of the system skip, naming its Debian package, where it is absent.

The packages and the command each provides come from scripts/debian-packages,
the list the README, the scripts and CI share."""
import pathlib
import shutil

import pytest

PACKAGES = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "debian-packages"


def _package_of():
    out = {}
    for line in PACKAGES.read_text().splitlines():
        fields = line.split()
        if fields and not fields[0].startswith("#") and not fields[2].startswith(("<", "python")):
            out[fields[2]] = fields[0]
    return out


PACKAGE_OF = _package_of()


def _missing(commands):
    gone = [c for c in commands if shutil.which(c) is None]
    if not gone:
        return None
    named = ", ".join(f"{c} (Debian package {PACKAGE_OF[c]})" if c in PACKAGE_OF else c for c in gone)
    return f"needs {named}, not installed"


def needs(*commands):
    """A mark that skips the test unless every command is on PATH."""
    reason = _missing(commands)
    return pytest.mark.skipif(reason is not None, reason=reason or "")


def require(*commands):
    """Skips the running test unless every command is on PATH; returns their paths."""
    reason = _missing(commands)
    if reason is not None:
        pytest.skip(reason)
    return [shutil.which(c) for c in commands]
