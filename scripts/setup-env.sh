# Sourced by the scripts: makes (once) and selects the virtual environment.
VENV="${VENV:-$PWD/.venv}"
if [ ! -x "$VENV/bin/python" ]; then
  py=""
  for candidate in "$HOME/.pyenv/versions"/3.14*/bin/python "$HOME/.pyenv/versions"/3.13*/bin/python python3.14 python3.13 python3; do
    if command -v "$candidate" >/dev/null 2>&1; then py="$candidate"; break; fi
  done
  "$py" -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
fi
if [ ! -f "$VENV/.deps-installed" ] || [ requirements-dev.txt -nt "$VENV/.deps-installed" ]; then
  "$VENV/bin/pip" install -q -r requirements-dev.txt
  touch "$VENV/.deps-installed"
fi
export VENV
