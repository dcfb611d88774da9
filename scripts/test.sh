#!/usr/bin/env bash
# Builds every extension module into the python/ package trees and runs the tests.
#   scripts/test.sh [pytest arguments...]
# VENV selects the virtual environment (default .venv in the checkout; made if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-env.sh
cmake -S . -B build/dev -G Ninja -DORV_INPLACE=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$VENV/bin/python" ${ORV_CMAKE_ARGS:-} >/dev/null
cmake --build build/dev
exec "$VENV/bin/python" -m pytest "$@"
