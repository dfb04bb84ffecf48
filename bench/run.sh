#!/usr/bin/env bash
# Builds one benchmark program against the Release engine and runs it.
#   bench/run.sh <name> [args...]     builds bench/<name>.cpp, e.g. bench/run.sh trees_bench 1000000
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/run.sh <name> [args...]" >&2; ls "$(dirname "$0")"/*.cpp >&2; exit 2; }
name=$1
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VOSTREL_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF \
  -DVOSTREL_BUILD_MODULE=OFF -DVOSTREL_BUILD_BENCH=ON >/dev/null
ninja -C "$build" "bench_$name" >/dev/null
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cpus; $(g++ --version | head -1)"
exec "$build/bench/bench_$name" "$@"
