# shellcheck shell=bash
# Sourced by the scripts: makes (once) and selects the virtual environment.
# VENV names it (default .venv in the checkout); a new one gets the
# interpreter ORV_PYTHON names, else the newest CPython found that the project
# supports (3.11 or later, with its venv module and C headers).
VENV="${VENV:-$PWD/.venv}"

# Whether interpreter $1 can build and run the project.
orv_supported_python() {
  "$1" - >/dev/null 2>&1 <<'PY'
import os, sys, sysconfig
import ensurepip, venv
sys.exit(sys.version_info < (3, 11)
         or not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
PY
}

if [ ! -x "$VENV/bin/python" ]; then
  py="${ORV_PYTHON:-}"
  if [ -n "$py" ] && ! orv_supported_python "$py"; then
    echo "ORV_PYTHON=$py: not a CPython 3.11 or later with its venv module and headers" >&2
    exit 1
  fi
  [ -n "$py" ] || for v in 3.14 3.13 3.12 3.11; do
    for candidate in "$HOME/.pyenv/versions/$v".*/bin/python "python$v"; do
      if command -v "$candidate" >/dev/null 2>&1 && orv_supported_python "$candidate"; then
        py="$candidate"; break 2
      fi
    done
  done
  if [ -z "$py" ] && command -v python3 >/dev/null 2>&1 && orv_supported_python python3; then py=python3; fi
  if [ -z "$py" ]; then
    echo "No CPython 3.11 or later with its venv module and headers found." >&2
    echo "On Debian/Ubuntu: apt-get install python3 python3-venv python3-dev" >&2
    exit 1
  fi
  "$py" -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
elif ! orv_supported_python "$VENV/bin/python"; then
  echo "$VENV: its Python is older than 3.11 or lacks its headers; remove it or set VENV" >&2
  exit 1
fi
if [ ! -f "$VENV/.deps-installed" ] || [ requirements-dev.txt -nt "$VENV/.deps-installed" ]; then
  "$VENV/bin/pip" install -q -r requirements-dev.txt
  touch "$VENV/.deps-installed"
fi
export VENV
