#!/bin/bash
# vardok-dump --grep for a transaction id (one whole word) in many archives, one thread, against
# `zcat ... | grep -F` for the same text, and against decoding every record and then
# grepping (vardok-dump | grep -F, what --grep saves by looking at the raw bytes first),
# the three in turn in each round (page cache warm). Wall and CPU times, paired ratios.
# usage: bench/dump_grep.sh [BUILD_DIR] [TOTAL_MIB] [ARCHIVES] [ROUNDS]
#        (defaults: build/dev, 2048, 8, 5)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/dev}"
total="${2:-2048}"
count="${3:-8}"
rounds="${4:-5}"
tool="$build/tool/vardok-dump/vardok-dump"
[[ -x "$tool" ]] || { echo "build $tool first" >&2; exit 2; }

work="$(mktemp -d "${VARDOK_BENCH_DIR:-/var/tmp}/vardok-grep-XXXXXX")"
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
part="$({ "$tool" "$work/stage/msgdump.bin.1" || true; } | sed -n '5000{s/^{"t":"\([^"]*\)".*/\1/p;q}')"
rm -rf "$work/stage"
cat "$work"/logs/* >/dev/null
cores="$(nproc)"

TIMEFORMAT="%R %U %S"
timed() {  # "wall cpu" seconds of the command (cpu: user + system), its output dropped
  local t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' <<<"$t"
}
echo "archives: $count x $((total / count)) MiB of dump data ($(du -sm "$work/logs" | cut -f1) MiB packed), pattern: $part"
lines=()
for ((r = 1; r <= rounds; r++)); do
  g=$(timed "$tool" --jobs 1 --grep "$part" "$work/logs")
  zg=$(timed sh -c "zcat '$work'/logs/*.tar.gz | LC_ALL=C grep -a -c -F '$part'")
  full=$(timed sh -c "'$tool' --jobs 1 '$work/logs' | LC_ALL=C grep -c -F '$part'")
  echo "round $r (wall cpu): --grep $g, zcat|grep $zg, decode all|grep $full"
  lines+=("$g $zg $full")
done
printf '%s\n' "${lines[@]}" | python3 -c '
import statistics, sys
mib = int(sys.argv[1])
rows = [list(map(float, l.split())) for l in sys.stdin]
med = statistics.median
g, zg, full = ([r[i] for r in rows] for i in (0, 2, 4))
print(f"median wall: --grep {med(g):.2f}s ({mib / med(g):.0f} MiB/s), zcat|grep {med(zg):.2f}s, "
      f"decode all|grep {med(full):.2f}s")
for name, i in (("zcat|grep", 2), ("decode all|grep", 4)):
    w = [r[i] / r[0] for r in rows]
    c = [r[i + 1] / r[1] for r in rows]
    print(f"{name} / --grep, paired: wall median {med(w):.2f} (range {min(w):.2f}-{max(w):.2f}), "
          f"cpu median {med(c):.2f} (range {min(c):.2f}-{max(c):.2f})")
' "$total"
