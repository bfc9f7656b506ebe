#!/bin/bash
# Packing throughput of the archive writer against gzip -6 on the same generated dump
# data, side by side in one run: three rounds, each packing the file once with gzip -6
# and once with the archive writer (bench/archive_bench), page cache warm. Both are
# timed the same way, wall clock and CPU (user + system); the CPU figure is the one
# compared, as it does not depend on what else the machine runs.
# usage: bench/archive_pack.sh [BUILD_DIR] [MIB]   (defaults: build/rel, 300; the
# build directory is configured and built as bench/build.sh says)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/rel}"
mib="${2:-300}"
. "$root/bench/build.sh"
bench_build "$build" archive_bench
bench="$build/bench/archive_bench"

work="$(mktemp -d "${VARDOK_BENCH_DIR:-/var/tmp}/vardok-pack-XXXXXX")"
trap 'rm -rf "$work"' EXIT
input="$work/msgdump.bin.1"
python3 "$root/bench/gen_msgdump.py" "$input" "$mib"
cat "$input" >/dev/null

TIMEFORMAT="%R %U %S"
timed() {  # prints "wall cpu" in seconds for the command
  local t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t"
}
results=()
for round in 1 2 3; do
  results+=("gzip $(timed sh -c "gzip -6 -c '$input' > '$work/gzip.gz'")")
  results+=("ours $(VARDOK_BENCH_DIR="$work" VARDOK_BENCH_INPUT="$input" \
    timed "$bench" --benchmark_filter=BM_PackArchive)")
done
printf '%s\n' "${results[@]}" | python3 -c '
import sys
size, gz = int(sys.argv[1]), int(sys.argv[2])
runs = {"gzip": [], "ours": []}
for line in sys.stdin:
    who, wall, cpu = line.split()
    runs[who].append((float(wall), float(cpu)))
mib = size / 2**20
for who, name in (("gzip", "gzip -6"), ("ours", "archive writer")):
    wall = sum(r[0] for r in runs[who]) / 3
    cpu = sum(r[1] for r in runs[who]) / 3
    print(f"{name:15s} wall {wall:6.2f} s ({mib / wall:5.1f} MiB/s)  cpu {cpu:6.2f} s ({mib / cpu:5.1f} MiB/s)")
g = sum(r[1] for r in runs["gzip"]); o = sum(r[1] for r in runs["ours"])
print(f"input {mib:.0f} MiB, gzip -6 ratio {size / gz:.2f}")
print(f"speed-up (cpu) {g / o:.2f} x, goal >= 1.10")
sys.exit(0 if g / o >= 1.1 else 1)
' "$(stat -c %s "$input")" "$(stat -c %s "$work/gzip.gz")"
