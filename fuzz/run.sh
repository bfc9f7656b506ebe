#!/bin/bash
# Runs every built fuzz target for a bounded time over its corpus in fuzz/corpus/<name>.
# Usage: fuzz/run.sh <build dir of the fuzz targets> <seconds per target>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bindir="$1"
seconds="$2"
shopt -s nullglob
for bin in "$bindir"/*_fuzz; do
  name="$(basename "$bin")"
  corpus="$root/fuzz/corpus/${name%_fuzz}"
  work="$(mktemp -d)"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s" >&2
  log="$work.log"
  # A finding shows the fuzzer's whole output (the crash, its stack, the input's path);
  # a clean run only its final statistics.
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1; then
    cat "$log" >&2
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  tail -n 5 "$log"
  rm -rf "$work" "$log"
done
