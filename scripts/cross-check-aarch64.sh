#!/usr/bin/env bash
# Compiles and links every extension module for 64-bit ARM Linux with Debian's
# cross compiler, so that code only x86 can build is caught on an x86 machine:
#   scripts/cross-check-aarch64.sh
# Needs g++-aarch64-linux-gnu and the arm64 development files of the libraries
# the modules use, installed beside the native ones through multiarch; run as
# root, it installs whatever of them is missing (and adds the arm64
# architecture to dpkg), else it names them. The build (the machine's own
# CPython 3.11 for nanobind, the arm64 headers and libraries for the rest) is
# kept in build/aarch64 (ORV_AARCH64_BUILD_DIR); the modules are not run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ORV_AARCH64_BUILD_DIR:-$PWD/build/aarch64}"
python=/usr/bin/python3  # Debian's: its version is the one libpython3-dev:arm64 has

packages=(
  cmake ninja-build file python3 python3-venv # the build and its check
  g++-aarch64-linux-gnu                       # the cross compiler
  libpython3-dev:arm64                        # the target's Python headers and sysconfig data
  libssl-dev:arm64 libpcre2-dev:arm64         # the libraries the modules link
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them (as root): dpkg --add-architecture arm64; apt-get update; apt-get install ${missing[*]}" >&2
    exit 1
  fi
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# nanobind (its CMake files and sources) in a virtual environment of the
# machine's Python; made once.
venv="$build/venv"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -m nanobind --cmake_dir >/dev/null 2>&1; then
  "$python" -m venv "$venv"
  "$venv/bin/pip" install -q "$(grep -m1 '^nanobind' requirements-dev.txt)"
fi

# The interpreter answers for the target: include directory, EXT_SUFFIX.
export _PYTHON_SYSCONFIGDATA_NAME=_sysconfigdata__linux_aarch64-linux-gnu
include="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
cmake -S . -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DPython_EXECUTABLE="$venv/bin/python" -DPython_INCLUDE_DIR="$include" >/dev/null
cmake --build "$build/cmake" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# One shared object for ARM per orv_module line of CMakeLists.txt.
expected=$(grep -c '^orv_module(' CMakeLists.txt)
mapfile -t built < <(find "$build/cmake" -maxdepth 1 -name '*.cpython-*-aarch64-linux-gnu.so')
wrong=0
for so in "${built[@]}"; do
  file -b "$so" | grep -q 'ELF 64-bit LSB shared object, ARM aarch64' || {
    echo "not an aarch64 shared object: $so: $(file -b "$so")" >&2
    wrong=1
  }
done
if [ "${#built[@]}" != "$expected" ] || [ "$wrong" != 0 ]; then
  echo "aarch64: ${#built[@]} modules built, $expected expected" >&2
  exit 1
fi
echo "aarch64: all $expected modules compiled and linked"
