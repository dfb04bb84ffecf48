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
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x "$root/.venv/bin/python" ]; then
  "$python" -m venv "$root/.venv"
fi
"$root/.venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$root/.venv/bin/python" -m pip install -q numpy pytest "scikit-build-core>=0.10" "cmake>=3.26" ninja
