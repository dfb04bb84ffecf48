#!/usr/bin/env bash
# Sets up, builds and installs the package, then runs the main job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
echo "main job: builds and installs vostrel into .venv, then runs examples/main.py" \
  "(a first run compiles the C++ core: about 3 minutes on 8 free CPUs, 11 on 2; later runs take seconds)"
bash scripts/setup.sh
"$root/.venv/bin/python" -m pip install -q --no-build-isolation .
"$root/.venv/bin/python" examples/main.py
