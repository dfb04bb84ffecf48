#!/usr/bin/env bash
# Sets up, builds and runs every test: the engine's C++ tests through CTest,
# then the module (built with its test hooks) under pytest. One build tree,
# build/cpp, serves both, so the engine is compiled once. Arguments go to
# pytest; with any, only the module is built and only pytest runs
# (e.g. `bash scripts/test.sh -k keepset`, `bash scripts/test.sh test_errors.py` or
# `bash scripts/test.sh tests/py/test_errors.py`).
# One line per stage; a failing stage prints its failures in full.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
source scripts/stages.sh
echo "every stage's whole output: build/logs/"

set_up_stage
export PATH="$root/.venv/bin:$PATH"
[ $# -gt 0 ] && build_targets="_vostrel _vostrel_testing"
cmake_stage "build" build/cpp -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=ON -DVOSTREL_BUILD_MODULE=ON \
  -DVOSTREL_TEST_HOOKS=ON -DPython_EXECUTABLE="$root/.venv/bin/python"
if [ $# -gt 0 ]; then
  printf '%-18s %s\n' "CTest:" "skipped (only the pytest tests asked for run)"
else
  ctest_stage "CTest" build/cpp
fi
module_stage build/cpp
pytest_stage "$@"
