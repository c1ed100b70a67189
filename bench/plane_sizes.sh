#!/usr/bin/env bash
# Whole sheetweave runs at the sizes of the plane speed table, in both modes,
# on one thread and on all, timed with hyperfine: 128^2 exemplar (brick) to
# 256^2, 512^2 and 1024^2, and a 256^2 exemplar to 512^2, iterations 3 3 3,
# --seed 1. A 256^2 exemplar is not bundled: the script grows one from
# brick_128 with the default mode first (a texture of the same kind).
#
# Prints per case the median wall time (hyperfine, RUNS runs after a
# warm-up) and the wall time per finest texel per iteration in ns (median
# over width x height x 3). With a second build (for instance one of the
# commit before a change), each case runs both builds alternately in one
# hyperfine call and the last column is the ratio OTHER / BUILD (above 1:
# BUILD is faster).
#
# Usage: bench/plane_sizes.sh BUILD_DIR [OTHER_BUILD_DIR] [--runs N] [--threads N] [--quick]
#   --runs N       runs per command (default 3)
#   --threads N    the thread count of the "all" rows (default: nproc)
#   --quick        only the 15-thread rows and the one-thread 512^2 row
# Takes about 5 minutes for one build on a quiet 15-core machine with the default runs, twice that with a second build
# (the one-thread 1024^2 default run alone about 15 s). Prints figures
# only; never fails on time.
set -euo pipefail
build=${1:?usage: bench/plane_sizes.sh BUILD_DIR [OTHER_BUILD_DIR] [--runs N] [--threads N] [--quick]}
shift
other=
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  other=$1
  shift
fi
runs=3
all=$(nproc)
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --threads) all=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
examples=$(cd "$(dirname "$0")/.." && pwd)/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/sheetweave/sheetweave" --seed 1 "$examples/brick_128.png" 256 256 "$work/brick_256.png" 3 3 3 >/dev/null

# row NAME EXEMPLAR SIZE MODE THREADS: one row of the table.
row() {
  local name=$1 exemplar=$2 size=$3 mode=$4 threads=$5
  local flags="--seed 1 --threads $threads"
  [ "$mode" = sharp ] && flags="$flags --sharp"
  local args="$flags $exemplar $size $size $work/out.png 3 3 3"
  local cmds=(-n build "$build/sheetweave/sheetweave $args")
  [ -n "$other" ] && cmds+=(-n other "$other/sheetweave/sheetweave $args")
  hyperfine -N --warmup 1 --runs "$runs" --style none --export-json "$work/t.json" "${cmds[@]}" >/dev/null 2>&1
  /usr/bin/python3 - "$work/t.json" "$name" "$mode" "$threads" "$size" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))['results']
name, mode, threads, size = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
med = [statistics.median(r['times']) for r in results]
ns = med[0] * 1e9 / (size * size * 3)
line = '%-28s %-8s %7s %9.3f s %9.0f ns' % (name, mode, threads, med[0], ns)
if len(med) > 1:
    line += ' %9.3f s %7.2fx' % (med[1], med[1] / med[0])
print(line, flush=True)
EOF
}

echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
header='%-28s %-8s %7s %11s %12s'
if [ -n "$other" ]; then
  printf "$header %11s %8s\n" case mode threads median "ns/px/iter" other ratio
else
  printf "$header\n" case mode threads median "ns/px/iter"
fi
for mode in default sharp; do
  for threads in "$all" 1; do
    for c in "128^2 -> 256^2:brick_128.png:256" "128^2 -> 512^2:brick_128.png:512" \
             "128^2 -> 1024^2:brick_128.png:1024" "256^2 -> 512^2:brick_256.png:512"; do
      IFS=: read -r name file size <<<"$c"
      if [ "$quick" = 1 ] && [ "$threads" = 1 ] && [ "$name" != "128^2 -> 512^2" ]; then
        continue
      fi
      exemplar=$examples/$file
      [ "$file" = brick_256.png ] && exemplar=$work/brick_256.png
      row "$name" "$exemplar" "$size" "$mode" "$threads"
    done
  done
done
echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "median: hyperfine, $runs runs after one warm-up; ns/px/iter: median / (width x height x 3)"
