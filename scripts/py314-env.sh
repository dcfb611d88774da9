#!/usr/bin/env bash
# py314-env.sh: run a command under CPython 3.14 in a Debian sid chroot, with a
# project checkout bind-mounted inside. Builds the chroot on first use, reuses
# it afterwards. Needs root (debootstrap, mount namespaces, chroot) on a Debian
# or Ubuntu host that reaches a Debian package mirror.
#
# usage:
#   py314-env.sh [options] [--] COMMAND [ARG...]   run COMMAND in the checkout
#   py314-env.sh [options] --setup                 only build/refresh the chroot
#   py314-env.sh [options] --shell                 interactive bash inside
#
# options:
#   --root DIR       chroot directory   (env PY314_ROOT, default /var/cache/py314-env/root)
#   --checkout DIR   checkout to mount  (default: git top level of the current directory;
#                    an empty build/ is made in it as the mount point of the chroot's own)
#   --rebuild        delete the chroot and build it again
#   --upgrade        apt-get upgrade inside the chroot before running
#
# other settings (environment):
#   PY314_MIRROR     Debian mirror (default: the host's first Debian mirror, else deb.debian.org)
#   PY314_SUITE      suite to bootstrap (default sid)
#   PY314_PYTHON     interpreter package, e.g. python3.15 (default python3.14)
#   PY314_PACKAGES   extra Debian packages to install in the chroot (space separated)
#   PY314_PASS_ENV   extra variable names to pass into the chroot (space separated)
#   PY314_NO_CHECK_GPG=1  skip the Release signature check (a host keyring too old for the suite)
#
# Inside, the checkout is at /src and COMMAND runs there with VENV=/opt/venv, so
# the project's scripts make their own 3.14 virtual environment in the chroot
# and never touch the checkout's .venv; build/ of the checkout is replaced by a
# directory kept in the chroot, so host and 3.14 builds do not share a CMake
# cache. In-place builds still write their cpython-314 modules into the
# checkout's python/ tree (ignored by git, and beside the host's own).
# Mounts live in a private mount namespace and vanish when the command ends.
#
# examples (from a checkout):
#   sudo scripts/py314-env.sh -- scripts/test.sh -q
#   sudo scripts/py314-env.sh -- bash -c 'scripts/test.sh -q tests/orv && python3.14 -VV'
set -euo pipefail

ROOT="${PY314_ROOT:-/var/cache/py314-env/root}"
CHECKOUT=""
MODE=run
REBUILD=0
UPGRADE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) ROOT="$2"; shift 2 ;;
    --root=*) ROOT="${1#*=}"; shift ;;
    --checkout) CHECKOUT="$2"; shift 2 ;;
    --checkout=*) CHECKOUT="${1#*=}"; shift ;;
    --rebuild) REBUILD=1; shift ;;
    --upgrade) UPGRADE=1; shift ;;
    --setup) MODE=setup; shift ;;
    --shell) MODE=shell; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "py314-env: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ "$MODE" = run ] && [ $# -eq 0 ]; then
  echo "py314-env: no command given (see --help)" >&2; exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "py314-env: needs root" >&2; exit 1; }

ROOT="$(realpath -m "$ROOT")"
case "$ROOT" in /|/usr|/usr/*|/etc|/etc/*|/bin|/sbin|/lib*|/boot*|/proc*|/sys*|/dev*)
  echo "py314-env: refusing root directory $ROOT" >&2; exit 2 ;; esac
SUITE="${PY314_SUITE:-sid}"
PYPKG="${PY314_PYTHON:-python3.14}"
PYBIN="$PYPKG"
# What the project's build and tests need (scripts/debian-packages, with the
# interpreter's packages those of $PYPKG), plus python3 for the fake agent
# programs (#!/usr/bin/env python3) and tzdata-legacy for the old zone names
# such as US/Eastern.
PACKAGES="$(sed -n '/^[a-z0-9]/{s/[[:space:]].*//; s/^python3\(-dev\|-venv\)$/'"$PYPKG"'\1/; p}' \
             "$(dirname "$0")/debian-packages")"
PACKAGES="$PACKAGES $PYPKG python3 git ca-certificates tzdata tzdata-legacy bsdutils procps
  ${PY314_PACKAGES:-}"
# shellcheck disable=SC2086  # the list is split on purpose
PACKAGES="$(printf '%s\n' $PACKAGES | sort -u | tr '\n' ' ')"
MARKER="$ROOT/.py314-env-ready"

log() { echo "py314-env: $*" >&2; }

host_mirror() {
  if [ -n "${PY314_MIRROR:-}" ]; then echo "$PY314_MIRROR"; return; fi
  local m=""
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    m="$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$m" ] && [ -r /etc/apt/sources.list ]; then
    m="$(awk '/^deb / && $2 ~ /debian\/?$/ {print $2; exit}' /etc/apt/sources.list)"
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

# The part that runs in the private mount namespace: mounts the pseudo file
# systems (and the checkout, if any) into the chroot, then enters it.
# Arguments: root, checkout ("" for none), snippet, snippet arguments.
read -r -d '' ENTER <<'INNER' || true
set -euo pipefail
root="$1" checkout="$2" snippet="$3"; shift 3
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
if [ -n "$checkout" ]; then
  mkdir -p "$root/src" "$root/var/cache/py314-env/build"
  mount --bind "$checkout" "$root/src"
  [ -d "$checkout/build" ] || mkdir "$checkout/build"
  mount --bind "$root/var/cache/py314-env/build" "$root/src/build"
fi
# A local pip find-links directory (wheels kept on the host) is shown read-only.
if [ -n "${PIP_FIND_LINKS:-}" ] && [ -d "$PIP_FIND_LINKS" ] && [ "${PIP_FIND_LINKS#/}" != "$PIP_FIND_LINKS" ]; then
  mkdir -p "$root$PIP_FIND_LINKS"
  mount --bind "$PIP_FIND_LINKS" "$root$PIP_FIND_LINKS"
  mount -o remount,bind,ro "$root$PIP_FIND_LINKS"
fi
env_args=(HOME=/root LANG=C.UTF-8 "TERM=${TERM:-dumb}"
          PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin VENV=/opt/venv)
for name in CI CMAKE_BUILD_PARALLEL_LEVEL http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY \
            ${PY314_PASS_ENV:-} $(compgen -e | grep -E '^(PIP_|ORV_|PYTEST_)' || true); do
  if [ -n "${!name+x}" ]; then env_args+=("$name=${!name}"); fi
done
exec chroot "$root" /usr/bin/env -i "${env_args[@]}" /bin/bash -c "$snippet" bash "$@"
INNER

# Runs a bash snippet inside the chroot; $1: snippet, the rest: its arguments.
in_root() {
  local snippet="$1"; shift
  unshare --mount --propagation private bash -c "$ENTER" bash "$ROOT" "${CHECKOUT:-}" "$snippet" "$@"
}

# Host files the chroot must follow: name resolution, extra CA certificates
# (a TLS-inspecting proxy), pip settings.
sync_host_files() {
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
  if [ -r /etc/pip.conf ]; then cp /etc/pip.conf "$ROOT/etc/pip.conf"; fi
  local changed=0 f
  for f in /usr/local/share/ca-certificates/*.crt; do
    [ -e "$f" ] || continue
    if ! cmp -s "$f" "$ROOT/usr/local/share/ca-certificates/${f##*/}"; then
      cp "$f" "$ROOT/usr/local/share/ca-certificates/"; changed=1
    fi
  done
  if [ "$changed" = 1 ] || [ ! -s "$ROOT/etc/ssl/certs/ca-certificates.crt" ]; then
    chroot "$ROOT" update-ca-certificates >/dev/null 2>&1
  fi
}

bootstrap() {
  if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap on the host"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null 2>&1 || {
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; }
  fi
  local mirror; mirror="$(host_mirror)"
  log "bootstrapping $SUITE from $mirror into $ROOT (a few minutes)"
  # Only ever delete a directory this script made (or an empty one).
  if [ -d "$ROOT" ] && [ -n "$(ls -A "$ROOT")" ] && [ ! -e "$ROOT/.py314-env-owned" ]; then
    log "$ROOT exists and was not made by this script; refusing to replace it"; exit 1
  fi
  rm -rf "$ROOT"
  mkdir -p "$ROOT"
  touch "$ROOT/.py314-env-owned"
  local gpg=()
  [ "${PY314_NO_CHECK_GPG:-0}" = 1 ] && gpg=(--no-check-gpg)
  # shellcheck disable=SC2086  # the list is split on purpose
  debootstrap --variant=minbase "${gpg[@]}" --include="$(printf '%s\n' $PACKAGES | paste -sd, -)" \
    "$SUITE" "$ROOT" "$mirror" > "$ROOT.debootstrap.log" 2>&1 || {
    log "debootstrap failed; its log: $ROOT.debootstrap.log"; tail -20 "$ROOT.debootstrap.log" >&2; exit 1; }
  # Snapshot mirrors serve Release files past their Valid-Until date.
  echo 'Acquire::Check-Valid-Until "false";' > "$ROOT/etc/apt/apt.conf.d/99py314-env"
  echo "deb $mirror $SUITE main" > "$ROOT/etc/apt/sources.list"
  chroot "$ROOT" apt-get clean
  mv "$ROOT.debootstrap.log" "$ROOT/var/log/py314-env-debootstrap.log"
}

# The packages of the list that the chroot lacks.
missing_packages() {
  local installed
  # shellcheck disable=SC2086,SC2016  # the list is split on purpose; dpkg's own fields
  installed=" $({ chroot "$ROOT" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $PACKAGES 2>/dev/null || true; } |
               awk '$1 == "ii" {printf "%s ", $2}')"
  local p
  for p in $PACKAGES; do
    case "$installed" in *" $p "*) ;; *) echo "$p" ;; esac
  done
}

# Runs share the chroot under a shared lock, held until their command ends;
# building, completing or upgrading it takes the lock exclusively, so it waits
# for the runs in progress (and they for it).
setup() {
  mkdir -p "$(dirname "$ROOT")"
  exec 9>"$ROOT.lock"
  flock -s 9
  if [ "$REBUILD" = 0 ] && [ "$UPGRADE" = 0 ] && [ -f "$MARKER" ] && [ -z "$(missing_packages)" ]; then
    sync_host_files
    return
  fi
  flock -u 9
  flock -x 9
  if [ "$REBUILD" = 1 ] || [ ! -f "$MARKER" ]; then
    bootstrap
  fi
  sync_host_files
  local missing
  mapfile -t missing < <(missing_packages)
  if [ "${#missing[@]}" -gt 0 ] || [ "$UPGRADE" = 1 ]; then
    log "apt: ${missing[*]:-upgrade}"
    # shellcheck disable=SC2016  # expanded inside the chroot
    CHECKOUT="" in_root 'set -e
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      if [ "$1" = 1 ]; then apt-get -y -qq upgrade >/dev/null; fi
      shift
      if [ $# -gt 0 ]; then apt-get install -y -qq "$@" >/dev/null; fi
      apt-get clean' "$UPGRADE" "${missing[@]}"
  fi
  echo "$PACKAGES" > "$MARKER"
  flock -s 9
}

setup
case "$MODE" in
  setup)
    CHECKOUT="" in_root "$PYBIN -VV"
    du -sh "$ROOT" 2>/dev/null | sed 's/^/py314-env: size /' >&2 ;;
  shell|run)
    if [ -z "$CHECKOUT" ]; then
      CHECKOUT="$(git rev-parse --show-toplevel 2>/dev/null)" || {
        echo "py314-env: not inside a git checkout; pass --checkout DIR" >&2; exit 2; }
    fi
    CHECKOUT="$(realpath "$CHECKOUT")"
    [ -d "$CHECKOUT" ] || { echo "py314-env: no checkout at $CHECKOUT" >&2; exit 2; }
    if [ "$MODE" = shell ]; then
      in_root 'cd /src && exec bash -i'
    else
      in_root 'cd /src && exec "$@"' "$@"
    fi ;;
esac
