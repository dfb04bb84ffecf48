#!/usr/bin/env bash
# Builds the engine library (Release) and runs the booster fit bench.
#   bench/boost_bench.sh [rows] [features] [trees] [depth] [widths...]
# With VOSTREL_PROFILE set, every fit also prints its phase table.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-boost"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF \
  -DVOSTREL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j4 core >/dev/null
flags=(-std=c++23 -O2 -ffp-contract=off -fno-math-errno -Wall -Wextra)
g++ "${flags[@]}" -I "$root/core/src" "$root/bench/boost_bench.cpp" "$build/core/libcore.a" -pthread \
  -o "$build/boost_bench"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cpus"
echo "compiler: $(g++ --version | head -1); flags: ${flags[*]}"
"$build/boost_bench" "$@"
