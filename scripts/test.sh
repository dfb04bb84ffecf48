#!/usr/bin/env bash
# Sets up, builds and runs every test: the engine's C++ tests through CTest,
# then the module (built with its test hooks) under pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh --tests
venv="$root/.venv/bin"
export PATH="$venv:$PATH"
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=ON -DVOSTREL_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

python -m pip install -q --no-build-isolation \
  -C build-dir=build/test-{wheel_tag} -C cmake.define.VOSTREL_TEST_HOOKS=ON .
(cd tests/py && python -m pytest -q "$@")
