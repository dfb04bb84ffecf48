#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine and prepares the
# virtual environment .venv in the checkout; with --tests also the C++ test
# framework. Safe to re-run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-python3}
with_tests=0
[ "${1:-}" = "--tests" ] && with_tests=1

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if [ "$with_tests" = 1 ]; then
  [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || [ -n "$(find /usr/lib /usr/share -name GTestConfig.cmake -print -quit 2>/dev/null)" ] || missing+=(libgtest-dev)
fi
"$python" - <<'PY' >/dev/null 2>&1 || missing+=(python3-dev)
import os, sysconfig
raise SystemExit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)
PY
if [ ! -x "$root/.venv/bin/python" ]; then
  tmp=$(mktemp -d)
  "$python" -m venv "$tmp/probe" >/dev/null 2>&1 || missing+=(python3-venv)
  rm -rf "$tmp"
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  if [ "$(id -u)" = 0 ]; then sudo=""; elif command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "error: need root or sudo to install: ${missing[*]}" >&2; exit 1
  fi
  # Another apt-get or dpkg (a second checkout set up at the same time) may hold the package locks: wait for
  # them up to lock_wait seconds. apt-get waits for dpkg's lock itself; for the package lists' lock that
  # `update` takes it does not, so `update` is tried again while that lock is what stopped it.
  lock_wait=600
  apt=(apt-get -o "DPkg::Lock::Timeout=$lock_wait")
  errors=$(mktemp)
  start=$SECONDS
  until $sudo env LC_ALL=C "${apt[@]}" update -qq 2>"$errors"; do
    rc=$?
    if [ $((SECONDS - start)) -ge "$lock_wait" ] || ! grep -q "Could not get lock" "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      exit "$rc"
    fi
    sleep 2
  done
  cat "$errors" >&2
  rm -f "$errors"
  DEBIAN_FRONTEND=noninteractive $sudo "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x "$root/.venv/bin/python" ]; then
  "$python" -m venv "$root/.venv"
fi
"$root/.venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$root/.venv/bin/python" -m pip install -q numpy pytest "scikit-build-core>=0.10" "cmake>=3.26" ninja
