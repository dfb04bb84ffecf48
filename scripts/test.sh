#!/usr/bin/env bash
# Sets up, builds and runs every test: the engine's C++ tests through CTest,
# then the module (built with its test hooks) under pytest; arguments go to
# pytest. One line per stage; a failing stage prints its failures in full.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
source scripts/stages.sh
echo "every stage's whole output: build/logs/"

set_up_stage
export PATH="$root/.venv/bin:$PATH"
cmake_stage "C++ build" build/cpp -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=ON -DVOSTREL_BUILD_MODULE=OFF
ctest_stage "CTest" build/cpp
module_stage
pytest_stage "$@"
