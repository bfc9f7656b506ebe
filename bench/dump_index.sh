#!/bin/bash
# The search index against a scan of the same archives in the same run: a week of
# archives (bench/gen_archives: TOTAL_MIB of dump data in ARCHIVES archives of six hours),
# indexed once; then ROUNDS random transaction-id lookups, ROUNDS random one-hour
# --since/--until windows, ROUNDS --grep lookups of a subscriber's MAC and ROUNDS
# User-Name=... field matches, each timed with the index (warm page cache, then with the
# cache dropped before each run when the kernel lets us) and paired with a scan of the
# same query (--no-index) every few rounds. Also: index size against the archives, the
# CPU of building the indexes against one plain search of the same files (paired, 3
# rounds, or VARDOK_BENCH_BUILD_ROUNDS), the fraction of blocks whose filters let absent
# ids and identifiers through, and the scan itself (--no-index --grep of a MAC) paired
# round by round with `zcat ARCHIVES | grep -a -F` (VARDOK_BENCH_SCAN_ROUNDS, default 5);
# with VARDOK_BENCH_BASELINE=an older vardok-dump, a plain read of every record as JSON
# by both, paired. Wall times for lookups (all cores, as an operator runs it);
# user+system CPU for the build.
# usage: bench/dump_index.sh [BUILD_DIR] [TOTAL_MIB] [ARCHIVES] [ROUNDS]
#        (defaults: build/dev, 16384, 28, 20; VARDOK_BENCH_DATA=DIR keeps and reuses the
#        generated archives; VARDOK_BENCH_DROP=1 also times each query after dropping
#        the page cache, which needs root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/dev}"
total="${2:-16384}"
count="${3:-28}"
rounds="${4:-20}"
tool="$build/tool/vardok-dump/vardok-dump"
for b in "$tool" "$build/bench/gen_archives" "$build/bench/index_stats"; do
  [[ -x "$b" ]] || { echo "build $b first" >&2; exit 2; }
done

work="$(mktemp -d "${VARDOK_BENCH_DIR:-/var/tmp}/vardok-index-XXXXXX")"
trap 'rm -rf "$work"' EXIT
data="${VARDOK_BENCH_DATA:-$work/data}"
if [[ ! -f "$data/span.txt" || "$(cat "$data/scale" 2>/dev/null)" != "$total $count" ]]; then
  rm -rf "$data"
  mkdir -p "$data/logs"
  echo "generating $total MiB of dump data in $count archives" >&2
  "$build/bench/gen_archives" "$data/logs" "$total" "$count"
  mv "$data/logs/tids.txt" "$data/logs/span.txt" "$data/logs/subscribers.txt" "$data/"
  echo "$total $count" >"$data/scale"
fi
logs="$data/logs"
idx="$work/index"
cat "$logs"/* >/dev/null

TIMEFORMAT="%R %U %S"
timed() {  # "wall cpu" seconds of the command (cpu: user + system), its output dropped
  timed_into /dev/null "$@"
}
timed_into() {  # the same, its output and errors written to the file $1
  local out="$1" t
  shift
  t=$({ time "$@" >"$out" 2>&1; } 2>&1)
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t"
}
med() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Building against one plain search (an id in no record: every file read whole).
build_ratio=()
for ((r = 1; r <= ${VARDOK_BENCH_BUILD_ROUNDS:-3}; r++)); do
  rm -rf "$idx"
  scan=$(timed "$tool" --no-index --tid absent-id "$logs")
  made=$(timed "$tool" --index --index-dir "$idx" "$logs")
  echo "build round $r (wall cpu): plain search $scan, --index $made" >&2
  build_ratio+=("$(awk -v s="${scan#* }" -v m="${made#* }" 'BEGIN { printf "%.3f", m / s }')")
done
index_bytes=$(du -sb "$idx" | cut -f1)
data_bytes=$(du -sb "$logs" | cut -f1)

read -r first last <"$data/span.txt"
mapfile -t tids <"$data/tids.txt"
mapfile -t subs <"$data/subscribers.txt"
# Dropping the page cache slows everything else on the machine: only when asked.
drop() { sync && echo 3 >/proc/sys/vm/drop_caches; }
can_drop=no
[[ ${VARDOK_BENCH_DROP:-0} == 1 ]] && drop 2>/dev/null && can_drop=yes

queries=()
for ((r = 0; r < rounds; r++)); do
  queries+=("--tid ${tids[RANDOM % ${#tids[@]}]}")
done
for ((r = 0; r < rounds; r++)); do
  since=$((first + (RANDOM * 32768 + RANDOM) % ((last - first) / 1000000000 - 3600) * 1000000000))
  queries+=("--since $since --until $((since + 3600000000000))")
done
for ((r = 0; r < rounds; r++)); do
  sub=(${subs[RANDOM % ${#subs[@]}]})
  queries+=("--grep ${sub[0]}")
done
for ((r = 0; r < rounds; r++)); do
  sub=(${subs[RANDOM % ${#subs[@]}]})
  queries+=("User-Name=${sub[1]}")
done
kinds="lookup window grep field"
for kind in $kinds; do eval "${kind}_warm=() ${kind}_cold=() ${kind}_scan=()"; done
for ((i = 0; i < ${#queries[@]}; i++)); do
  q=(${queries[i]})
  case "${q[0]}" in
    --tid) kind=lookup ;;
    --since) kind=window ;;
    --grep) kind=grep ;;
    *) kind=field ;;
  esac
  # Same output as the scan, every time (the timed scan's output goes to a file, as
  # a window's hundred-odd MiB would not fit a variable).
  if ((i % 5 == 0)); then
    s=$(timed_into "$work/scan.out" "$tool" --no-index "${q[@]}" "$logs")
    eval "${kind}_scan+=(${s% *})"
    "$tool" --index-dir "$idx" "${q[@]}" "$logs" >"$work/indexed.out" 2>&1 || true
    cmp -s "$work/indexed.out" "$work/scan.out" || { echo "output differs: ${q[*]}" >&2; exit 1; }
  fi
  w=$(timed "$tool" --index-dir "$idx" "${q[@]}" "$logs")
  eval "${kind}_warm+=(${w% *})"
  if [[ $can_drop == yes ]]; then
    drop
    c=$(timed "$tool" --index-dir "$idx" "${q[@]}" "$logs")
    eval "${kind}_cold+=(${c% *})"
    cat "$logs"/* "$idx"/* >/dev/null
  fi
done

cores="$(nproc)"
echo "data: $count archives, $((total)) MiB of dump data, $((data_bytes >> 20)) MiB packed; cores: $cores; rounds: $rounds"
echo "index: $((index_bytes >> 10)) KiB, $(awk -v i="$index_bytes" -v d="$data_bytes" 'BEGIN { printf "%.2f", 100 * i / d }') % of the archives"
echo "index build cpu / plain search cpu, paired: median $(printf '%s\n' "${build_ratio[@]}" | med) (rounds: ${build_ratio[*]})"
for kind in $kinds; do
  eval "warm=(\"\${${kind}_warm[@]}\") scan=(\"\${${kind}_scan[@]}\") cold=(\"\${${kind}_cold[@]}\")"
  mw=$(printf '%s\n' "${warm[@]}" | med)
  ms=$(printf '%s\n' "${scan[@]}" | med)
  line="$kind (${#warm[@]} queries): median wall indexed ${mw}s warm"
  [[ $can_drop == yes ]] && line+=", $(printf '%s\n' "${cold[@]}" | med)s cache dropped"
  line+="; scan ${ms}s (${#scan[@]} paired); indexed/scan $(awk -v w="$mw" -v s="$ms" 'BEGIN { printf "%.4f", w / s }')"
  echo "$line"
done
[[ $can_drop == yes ]] || echo "page cache not dropped (VARDOK_BENCH_DROP=1 and write access to /proc/sys/vm/drop_caches)"
"$build/bench/index_stats" "$idx" 2000

# The scan against the bare pipeline, round by round: a MAC that is in the data, so that
# both print the same records' worth of work.
scan_rows=()
for ((r = 1; r <= ${VARDOK_BENCH_SCAN_ROUNDS:-5}; r++)); do
  sub=(${subs[RANDOM % ${#subs[@]}]})
  s=$(timed "$tool" --no-index --grep "${sub[0]}" "$logs")
  z=$(timed sh -c "zcat '$logs'/*.tar.gz | LC_ALL=C grep -a -F '${sub[0]}'")
  echo "scan round $r (wall cpu): --no-index --grep $s, zcat|grep -a -F $z" >&2
  scan_rows+=("$s $z")
done
# Paired ratios of "wall cpu wall cpu" rows: the second pair over the first, or the
# first over the second (inverse=1).
pairs() {  # title, inverse
  python3 -c '
import statistics, sys
title, inverse = sys.argv[1], sys.argv[2] == "1"
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
for name, i in (("wall", 0), ("cpu", 1)):
    r = [(a[i] / a[i + 2]) if inverse else (a[i + 2] / a[i]) for a in rows]
    print(f"{title}, paired ({len(r)} rounds): {name} median {statistics.median(r):.2f} "
          f"(range {min(r):.2f}-{max(r):.2f})")
' "$1" "$2"
}
printf '%s\n' "${scan_rows[@]}" | pairs "scan: zcat|grep -a -F / --no-index --grep" 0
if [[ -n ${VARDOK_BENCH_BASELINE:-} ]]; then
  read_rows=()
  for ((r = 1; r <= ${VARDOK_BENCH_SCAN_ROUNDS:-5}; r++)); do
    a=$(timed "$VARDOK_BENCH_BASELINE" --no-index "$logs")
    b=$(timed "$tool" --no-index "$logs")
    echo "read round $r (wall cpu): baseline $a, this build $b" >&2
    read_rows+=("$a $b")
  done
  printf '%s\n' "${read_rows[@]}" | pairs "plain read of every record: baseline / this build" 1
fi
echo "load: $(cut -d" " -f1-3 /proc/loadavg)"
