#!/usr/bin/env bash
# Builds the engine library (Release) and runs the refinement bench.
#   bench/refine_bench.sh [fit_rows] [fit_trees] [refit_rows] [width]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-refine"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF \
  -DVOSTREL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j4 core >/dev/null
flags=(-std=c++23 -O2 -ffp-contract=off -fno-math-errno -Wall -Wextra)
g++ "${flags[@]}" -I "$root/core/src" "$root/bench/refine_bench.cpp" "$build/core/libcore.a" -pthread \
  -o "$build/refine_bench"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cpus"
"$build/refine_bench" "$@"
