#!/usr/bin/env bash
# Builds the engine library (Release) and runs the ensemble-mode bench.
#   bench/ensemble_bench.sh [rows] [features] [trees] [dart_rows] [wide_width]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-ensemble"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF \
  -DVOSTREL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j4 core >/dev/null
flags=(-std=c++23 -O2 -ffp-contract=off -fno-math-errno -Wall -Wextra)
g++ "${flags[@]}" -I "$root/core/src" "$root/bench/ensemble_bench.cpp" "$build/core/libcore.a" -pthread \
  -o "$build/ensemble_bench"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cpus"
echo "compiler: $(g++ --version | head -1); flags: ${flags[*]}"
"$build/ensemble_bench" "$@"
