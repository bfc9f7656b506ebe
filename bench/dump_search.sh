#!/bin/bash
# Finding one transaction id in many archives: vardok-dump --tid reading one archive per
# core, against the same with --jobs 1, and against `zcat ... | grep`, side by side in
# each round (page cache warm). Wall-clock times, since the point is the use of several
# cores; the paired ratio of each round is printed with their range.
# usage: bench/dump_search.sh [BUILD_DIR] [TOTAL_MIB] [ARCHIVES] [ROUNDS]
#        (defaults: build/rel, 2048, 8, 5; the build directory is configured and built
#        as bench/build.sh says)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/rel}"
total="${2:-2048}"
count="${3:-8}"
rounds="${4:-5}"
. "$root/bench/build.sh"
bench_build "$build" vardok-dump
tool="$build/tool/vardok-dump/vardok-dump"

work="$(mktemp -d "${VARDOK_BENCH_DIR:-/var/tmp}/vardok-search-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/stage" "$work/logs"
# One archive's worth of dump data (32 MiB generated, repeated to size), packed once and
# copied: every archive is read whole whatever it holds.
per=$((total / count))
piece=$((per < 32 ? per : 32))
python3 "$root/bench/gen_msgdump.py" "$work/piece" "$piece"
for ((i = 0; i < per / piece; i++)); do cat "$work/piece"; done >"$work/stage/msgdump.bin.1"
rm "$work/piece"
tar -czf "$work/logs/msgdump_202503010000.tar.gz" -C "$work/stage" msgdump.bin.1
for ((i = 1; i < count; i++)); do
  cp "$work/logs/msgdump_202503010000.tar.gz" "$work/logs/msgdump_20250301$(printf %04d "$i").tar.gz"
done
# A transaction id from the middle of the data.
tid="$({ "$tool" "$work/stage/msgdump.bin.1" || true; } | sed -n '5000{s/^{"t":"\([^"]*\)".*/\1/p;q}')"
rm -rf "$work/stage"
cat "$work"/logs/* >/dev/null
cores="$(nproc)"

TIMEFORMAT="%R %U %S"
timed() {  # "wall cpu" seconds of the command (cpu: user + system), its output dropped
  local t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' <<<"$t"
}
echo "archives: $count x $((total / count)) MiB of dump data ($(du -sm "$work/logs" | cut -f1) MiB packed), cores: $cores, tid: $tid"
lines=()
for ((r = 1; r <= rounds; r++)); do
  one=$(timed "$tool" --jobs 1 --tid "$tid" "$work/logs")
  all=$(timed "$tool" --tid "$tid" "$work/logs")
  zg=$(timed sh -c "zcat '$work'/logs/*.tar.gz | LC_ALL=C grep -a -c -F '$tid'")
  echo "round $r (wall cpu): one thread $one, $cores threads $all, zcat|grep $zg"
  lines+=("$one $all $zg")
done
printf '%s\n' "${lines[@]}" | python3 -c '
import statistics, sys
mib, cores = int(sys.argv[1]), int(sys.argv[2])
rows = [list(map(float, l.split())) for l in sys.stdin]
med = statistics.median
one, all_, zg = ([r[i] for r in rows] for i in (0, 2, 4))
speed = [r[0] / r[2] for r in rows]
cpu = [r[3] / r[1] for r in rows]
versus = [r[4] / r[2] for r in rows]
print(f"median wall: one thread {med(one):.2f}s ({mib / med(one):.0f} MiB/s), "
      f"{cores} threads {med(all_):.2f}s ({mib / med(all_):.0f} MiB/s), zcat|grep {med(zg):.2f}s")
print(f"wall speed-up over one thread, paired: median {med(speed):.2f} "
      f"(range {min(speed):.2f}-{max(speed):.2f}); per core {med(speed) / cores:.2f} (target 0.80)")
print(f"cpu of {cores} threads / cpu of one thread, paired: median {med(cpu):.2f}")
print(f"wall speed over zcat|grep, paired: median {med(versus):.2f} "
      f"(range {min(versus):.2f}-{max(versus):.2f})")
' "$total" "$cores"
