#!/usr/bin/env bash
# Load figures for plovex-server: this tree's server and, with --baseline COMMIT, the server
# built from that commit, measured one after the other in the same run (see bench/README.md).
# Usage: bench/load.sh [--baseline COMMIT] [BUILD_DIR]   (default build-bench)
# JOBS limits the build's parallel jobs. Needs python3; uses wrk for pages/s (installed with apt-get when root, else skipped).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
baseline=""
if [ "${1:-}" = "--baseline" ]; then
  baseline="$2"
  shift 2
fi
build="${1:-$root/build-bench}"
if ! command -v wrk >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null || true
fi
configure() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DPLOVEX_SANITIZE= -DPLOVEX_BUILD_TESTS=OFF \
    -DPLOVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$2" -j"${JOBS:-$(nproc)}" --target plovex-server >/dev/null
}
configure "$root" "$build"
servers=("this=$build/Plovex.app/Contents/MacOS/plovex-server")
if [ -n "$baseline" ]; then
  src="$build/baseline-src"
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive "$baseline" | tar -x -C "$src"
  configure "$src" "$build/baseline"
  servers=("$(git -C "$root" rev-parse --short "$baseline")=$build/baseline/Plovex.app/Contents/MacOS/plovex-server" "${servers[@]}")
fi
python3 "$root/bench/load_figures.py" --work "$build/bench-work" "${servers[@]}"
