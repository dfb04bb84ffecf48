#!/usr/bin/env bash
# Builds and runs the categorical encoding bench against the release core library.
#   bench/run_categorical.sh [n_rows] [widths] [scheme]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VOSTREL_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j4 core >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -I"$root/core/src" "$root/bench/categorical_bench.cpp" \
  "$build/core/libcore.a" -pthread -o "$build/categorical_bench"
exec "$build/categorical_bench" "$@"
