#!/bin/bash
# Finding one transaction id in many archives: vardok-dump --tid reading one archive per
# core, against the same with --jobs 1, and against `zcat ... | grep`, side by side in
# each round (page cache warm). Wall-clock times, since the point is the use of several
# cores; the paired ratio of each round is printed with their range.
# usage: bench/dump_search.sh [BUILD_DIR] [TOTAL_MIB] [ARCHIVES] [ROUNDS]
#        (defaults: build/dev, 2048, 8, 5)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/dev}"
total="${2:-2048}"
count="${3:-8}"
rounds="${4:-5}"
tool="$build/tool/vardok-dump/vardok-dump"
[[ -x "$tool" ]] || { echo "build $tool first" >&2; exit 2; }

work="$(mktemp -d "${VARDOK_BENCH_DIR:-/var/tmp}/vardok-search-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/stage" "$work/logs"
# One archive's worth of dump data, packed once and copied: every archive is read whole
# whatever it holds.
python3 "$root/bench/gen_msgdump.py" "$work/stage/msgdump.bin.1" $((total / count))
tar -czf "$work/logs/msgdump_202503010000.tar.gz" -C "$work/stage" msgdump.bin.1
for ((i = 1; i < count; i++)); do
  cp "$work/logs/msgdump_202503010000.tar.gz" "$work/logs/msgdump_20250301$(printf %04d "$i").tar.gz"
done
# A transaction id from the middle of the data.
tid="$("$tool" "$work/stage/msgdump.bin.1" | sed -n '5000{s/^{"t":"\([^"]*\)".*/\1/p;q}')"
rm -rf "$work/stage"
cat "$work"/logs/* >/dev/null
cores="$(nproc)"

TIMEFORMAT="%R"
timed() {  # wall seconds of the command, its output dropped
  { time "$@" >/dev/null 2>&1; } 2>&1
}
echo "archives: $count x $((total / count)) MiB of dump data ($(du -sm "$work/logs" | cut -f1) MiB packed), cores: $cores, tid: $tid"
lines=()
for ((r = 1; r <= rounds; r++)); do
  one=$(timed "$tool" --jobs 1 --tid "$tid" "$work/logs")
  all=$(timed "$tool" --tid "$tid" "$work/logs")
  zg=$(timed sh -c "zcat '$work'/logs/*.tar.gz | LC_ALL=C grep -a -c -F '$tid'")
  echo "round $r: one thread ${one}s, $cores threads ${all}s, zcat|grep ${zg}s"
  lines+=("$one $all $zg")
done
printf '%s\n' "${lines[@]}" | python3 -c '
import statistics, sys
mib, cores = int(sys.argv[1]), int(sys.argv[2])
rows = [tuple(map(float, l.split())) for l in sys.stdin]
speed = [one / all for one, all, _ in rows]
versus = [zg / all for _, all, zg in rows]
med = lambda xs: statistics.median(xs)
print(f"median: one thread {med([r[0] for r in rows]):.2f}s ({mib / med([r[0] for r in rows]):.0f} MiB/s), "
      f"{cores} threads {med([r[1] for r in rows]):.2f}s ({mib / med([r[1] for r in rows]):.0f} MiB/s), "
      f"zcat|grep {med([r[2] for r in rows]):.2f}s")
print(f"speed-up over one thread, paired: median {med(speed):.2f} (range {min(speed):.2f}-{max(speed):.2f}); "
      f"per core {med(speed) / cores:.2f} (target 0.80)")
print(f"speed over zcat|grep, paired: median {med(versus):.2f} (range {min(versus):.2f}-{max(versus):.2f})")
' "$total" "$cores"
