#!/usr/bin/env bash
# Builds the engine library (Release) and runs the binning benchmark.
# Usage: bench/data_run_binning.sh [full]   ("full" adds 10M rows x 64 columns)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" core >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -fno-math-errno -Wall -Wextra -I "$root/core/src" \
  "$root/bench/data_binning_bench.cpp" "$build/core/libcore.a" -lpthread -o "$build/data_binning_bench"
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores; $(g++ --version | head -1); -O2 -ffp-contract=off"
"$build/data_binning_bench" "$@"
