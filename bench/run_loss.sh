#!/usr/bin/env bash
# Builds the engine library in release form and runs the objective bench.
#   bench/run_loss.sh [rows] [repeats] [wide_width]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF \
  -DVOSTREL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j4 core >/dev/null
flags=(-std=c++23 -O2 -ffp-contract=off -fno-math-errno -Wall -Wextra)
g++ "${flags[@]}" -I "$root/core/src" "$root/bench/loss_bench.cpp" "$build/core/libcore.a" -pthread \
  -o "$build/loss_bench"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cpus"
echo "compiler: $(g++ --version | head -1); flags: ${flags[*]}"
"$build/loss_bench" "$@"
