#!/usr/bin/env bash
# Runs every libFuzzer target of a PLOVEX_FUZZ build for a few seconds each, starting from the
# committed seeds. New corpus entries go to a scratch folder, never into the repository. A crash
# stops the run; its input is left in BUILD/fuzz-crashes/ to be kept under regressions/NAME/.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS]   (default 5)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-5}"
crashes="$build/fuzz-crashes"
mkdir -p "$crashes"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
fuzzers=("$build"/fuzz/plovex_fuzz_*)
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz (configure with -DPLOVEX_FUZZ=ON)"; exit 1; }
status=0
passed=0
failed=0
for fuzzer in "${fuzzers[@]}"; do
  name="${fuzzer##*/plovex_fuzz_}"
  mkdir -p "$scratch/$name"
  echo "fuzzing $name for ${seconds}s"
  # NAME.flags: the target's own options (a server with threads of its own cannot check for
  # leaks after each input).
  extra=()
  if [ -f "$here/$name.flags" ]; then read -r -a extra <"$here/$name.flags"; fi
  if ! "$fuzzer" "${extra[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/$name-" "$scratch/$name" "$here/corpus/$name" \
      >"$scratch/$name.log" 2>&1; then
    tail -n 60 "$scratch/$name.log"
    echo "FAIL: $name crashed; keep the input from $crashes/ under tests/fuzz/regressions/$name/"
    status=1
    failed=$((failed + 1))
  else
    grep -E "^Done" "$scratch/$name.log" || true
    passed=$((passed + 1))
  fi
done
echo "fuzzing: $passed passed, $failed failed"
exit "$status"
