#!/usr/bin/env bash
# Builds and runs the worker-pool bench with the project's compile flags.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TMPDIR:-/tmp}/vostrel_parallel_bench"
g++ -std=c++23 -O2 -ffp-contract=off -fno-math-errno -Wall -Wextra -I"$root/core/src" \
  "$root/bench/parallel_bench.cpp" "$root"/core/src/parallel/*.cpp "$root"/core/src/error/*.cpp \
  -pthread -o "$out"
"$out"
