#!/usr/bin/env bash
# Builds plovex-server and the benchmark in an optimised tree and runs it.
# Usage: bench/run.sh [BUILD_DIR]   (default build-bench; the 1,000,000-row file is kept there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLOVEX_SANITIZE= -DPLOVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target plovex-server plovex_companion_bench
"$build/bench/plovex_companion_bench" "$build/bench-work"
