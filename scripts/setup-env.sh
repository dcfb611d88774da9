# shellcheck shell=bash
# Sourced by the scripts: names the Debian packages missing for the build
# (scripts/debian-packages), makes (once) and selects the virtual environment,
# and defines orv_build.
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

# Whether the C++ compiler (or, without one, the system) has header $1.
orv_have_header() {
  local cxx="${CXX:-g++}"
  if command -v "$cxx" >/dev/null 2>&1; then
    printf '#if !__has_include(<%s>)\n#error\n#endif\n' "$1" | "$cxx" -E -x c++ - -o /dev/null >/dev/null 2>&1
  else
    [ -e "/usr/include/$1" ] || [ -e "/usr/local/include/$1" ]
  fi
}

# The packages of scripts/debian-packages that $1 (build or tests) needs and
# whose command or header is missing; with $2 = python, also those that stand
# for the interpreter.
orv_missing_packages() {
  local pkg need found _
  while read -r pkg need found _; do
    case "$pkg" in ''|'#'*) continue ;; esac
    [ "$need" = "$1" ] || continue
    case "$found" in
      python) [ "${2:-}" != python ] || echo "$pkg" ;;
      '<'*'>') orv_have_header "${found:1:${#found}-2}" || echo "$pkg" ;;
      *) command -v "$found" >/dev/null 2>&1 || echo "$pkg" ;;
    esac
  done <scripts/debian-packages
}

py=""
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
elif ! orv_supported_python "$VENV/bin/python"; then
  echo "$VENV: its Python is older than 3.11 or lacks its headers; remove it or set VENV" >&2
  exit 1
fi
mapfile -t orv_missing < <(orv_missing_packages build "$([ -n "$py" ] || [ -x "$VENV/bin/python" ] || echo python)")
if [ "${#orv_missing[@]}" -gt 0 ]; then
  echo "Not installed, needed to build: ${orv_missing[*]}" >&2
  echo "On Debian/Ubuntu: apt-get install ${orv_missing[*]}" >&2
  if [[ " ${orv_missing[*]} " == *" python3-dev "* ]]; then
    echo "(or ORV_PYTHON=/path/to/python: any CPython 3.11 or later with its venv module and headers)" >&2
  fi
  mapfile -t orv_missing < <(orv_missing_packages tests)
  if [ "${#orv_missing[@]}" -gt 0 ]; then
    echo "Not installed either, for the tests (which skip without them): ${orv_missing[*]}" >&2
  fi
  exit 1
fi
if [ -n "$py" ]; then
  "$py" -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
fi
if [ ! -f "$VENV/.deps-installed" ] || [ requirements-dev.txt -nt "$VENV/.deps-installed" ]; then
  echo "Installing requirements-dev.txt into $VENV" >&2
  "$VENV/bin/pip" install -q -r requirements-dev.txt
  touch "$VENV/.deps-installed"
fi
export VENV

# Configures build directory $1 (the rest: more CMake options) for in-place
# modules and builds it, showing the build's steps on stderr, one a line; a
# build with nothing to do says nothing.
orv_build() {
  local build="$1"; shift
  cmake -S . -B "$build" -G Ninja -DORV_INPLACE=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$VENV/bin/python" "$@" >/dev/null
  cmake --build "$build" 2>&1 |
    sed -u '/^\[0\/[0-9]*\] Re-checking globbed directories\.\.\.$/d; /^ninja: no work to do\.$/d' >&2
}
