#!/usr/bin/env bash
# Load figures for plovex-server: this tree's server and, with --baseline COMMIT (repeatable), the
# server built from each such commit, measured one after the other in the same run (see
# bench/README.md). Prints the table for bench/README.md, ready to paste.
# Usage: bench/load.sh [--baseline COMMIT]... [BUILD_DIR]   (default build-bench)
# JOBS limits the build's parallel jobs. Needs python3; uses wrk for pages/s (installed with apt-get when root, else skipped).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
baselines=()
while [ "${1:-}" = "--baseline" ]; do
  baselines+=("$2")
  shift 2
done
# Absolute, since the server is handed the database's path and takes only absolute ones.
build="$(realpath -m "${1:-$root/build-bench}")"
if ! command -v wrk >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null || true
fi
configure() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DPLOVEX_SANITIZE= -DPLOVEX_BUILD_TESTS=OFF \
    -DPLOVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$2" -j"${JOBS:-$(nproc)}" --target plovex-server >/dev/null
}
binary() { echo "$1/Plovex.app/Contents/MacOS/plovex-server"; }
servers=()
for commit in "${baselines[@]}"; do
  label="$(git -C "$root" rev-parse --short "$commit")"
  src="$build/baseline-$label-src"
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive "$commit" | tar -x -C "$src"
  configure "$src" "$build/baseline-$label"
  servers+=("$label=$(binary "$build/baseline-$label")")
done
configure "$root" "$build"
servers+=("this=$(binary "$build")")
python3 "$root/bench/load_figures.py" --work "$build/bench-work" "${servers[@]}"
