#!/usr/bin/env bash
# Builds every extension module into the python/ package trees and runs the tests.
#   scripts/test.sh [pytest arguments...]
# VENV selects the virtual environment (default .venv in the checkout; made if
# missing), ORV_BUILD_DIR the CMake build directory (default build/dev),
# ORV_CMAKE_ARGS adds CMake options (e.g. -DORV_SANITIZE=ON, whose build the
# tests then run with the sanitizer runtime preloaded), ORV_KERNEL_SHIM runs
# the tests with tests/shim/kernel_shim.c preloaded in the modes it names
# (system calls answered as older kernels or seccomp profiles answer them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-env.sh
build="${ORV_BUILD_DIR:-build/dev}"
# shellcheck disable=SC2086  # ORV_CMAKE_ARGS is a list of options
orv_build "$build" ${ORV_CMAKE_ARGS:-}
mapfile -t missing < <(orv_missing_packages tests)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Not installed: ${missing[*]} (Debian packages); the tests that need them are skipped." >&2
fi
if grep -qx 'ORV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  # The interpreter is not instrumented: load the ASan runtime first, with
  # libstdc++ (docs/architecture.md, "Sanitizers").
  cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
  LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
  export LD_PRELOAD ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export PYTHONMALLOC=malloc
fi
if [ -n "${ORV_KERNEL_SHIM:-}" ]; then
  if [ -n "${LD_PRELOAD:-}" ]; then
    echo "ORV_KERNEL_SHIM: not with another preload (LD_PRELOAD=$LD_PRELOAD)" >&2
    exit 2
  fi
  shim="$(realpath "$build")/kernel_shim.so"
  if [ ! -f "$shim" ] || [ tests/shim/kernel_shim.c -nt "$shim" ]; then
    "${CC:-cc}" -O2 -Wall -Wextra -Werror -fPIC -shared -o "$shim" tests/shim/kernel_shim.c -ldl
  fi
  export LD_PRELOAD="$shim" ORV_KERNEL_SHIM
fi
exec "$VENV/bin/python" -m pytest "$@"
