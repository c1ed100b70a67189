#!/usr/bin/env bash
# Whole runs of both programs, the fast build against the comparison build
# (configured with -DWEAVE_REFERENCE=ON), timed side by side with hyperfine,
# which prints how many times faster the fast build is; the fast build at one
# thread against all threads (the speedup of whole runs); then the peak
# memory (maximum resident set) of one run of each with GNU time.
#
# Usage: bench/whole_runs.sh FAST_BUILD REFERENCE_BUILD [RUNS] [--large]
#   RUNS     runs per command (default 2; the comparison build takes minutes)
#   --large  also a 128^3 solid from the 128 x 128 exemplars, fast build only
#            (about a minute on 15 cores; about an hour with the comparison
#            build, which is why that one is not run)
# Prints figures only; never fails on time.
set -euo pipefail
fast=${1:?usage: bench/whole_runs.sh FAST_BUILD REFERENCE_BUILD [RUNS] [--large]}
reference=${2:?usage: bench/whole_runs.sh FAST_BUILD REFERENCE_BUILD [RUNS] [--large]}
runs=2
large=0
for arg in "${@:3}"; do
  case $arg in
    --large) large=1 ;;
    *) runs=$arg ;;
  esac
done
examples=$(cd "$(dirname "$0")/.." && pwd)/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sheet_args="$examples/brick_128.png 256 256 $work/plane.png 3 3 3"
solid_args="$examples/rockmoss_64.png $examples/stone_64.png $examples/brick_64.png 64 $work/solid.vol 3 3 3"

# peak NAME COMMAND...: one run under GNU time, maximum resident set in MiB.
peak() {
  local name=$1
  shift
  local kib
  kib=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1)
  awk -v name="$name" -v kib="$kib" 'BEGIN { printf "  %-34s %8.1f MiB\n", name, kib / 1024 }'
}

echo "threads: ${OMP_NUM_THREADS:-$(nproc)}"
echo
echo "-- sheetweave brick_128 -> 256 x 256, iterations 3 3 3"
hyperfine -N --runs "$runs" --style basic \
  -n fast "$fast/sheetweave/sheetweave $sheet_args" \
  -n reference "$reference/sheetweave/sheetweave $sheet_args"
echo
echo "-- solidweave rockmoss_64, stone_64, brick_64 -> 64^3, iterations 3 3 3"
hyperfine -N --runs "$runs" --style basic \
  -n fast "$fast/solidweave/solidweave $solid_args" \
  -n reference "$reference/solidweave/solidweave $solid_args"
echo
echo "-- scaling of whole runs, fast build: one thread against ${OMP_NUM_THREADS:-$(nproc)}"
hyperfine -N --runs "$runs" --style basic \
  -n "sheetweave 1 thread" "env OMP_NUM_THREADS=1 $fast/sheetweave/sheetweave $sheet_args" \
  -n "sheetweave all threads" "$fast/sheetweave/sheetweave $sheet_args"
hyperfine -N --runs "$runs" --style basic \
  -n "solidweave 1 thread" "env OMP_NUM_THREADS=1 $fast/solidweave/solidweave $solid_args" \
  -n "solidweave all threads" "$fast/solidweave/solidweave $solid_args"
echo
echo "-- peak memory, one run each"
# shellcheck disable=SC2086
{
  peak "sheetweave 256^2 fast" "$fast/sheetweave/sheetweave" $sheet_args
  peak "sheetweave 256^2 reference" "$reference/sheetweave/sheetweave" $sheet_args
  peak "solidweave 64^3 fast" "$fast/solidweave/solidweave" $solid_args
  peak "solidweave 64^3 reference" "$reference/solidweave/solidweave" $solid_args
}

if [ "$large" = 1 ]; then
  large_args="$examples/rockmoss_128.png $examples/stone_128.png $examples/brick_128.png 128 $work/large.vol 3 3 3"
  echo
  echo "-- solidweave rockmoss_128, stone_128, brick_128 -> 128^3, iterations 3 3 3, fast build"
  # shellcheck disable=SC2086
  /usr/bin/time -f '  wall %e s, peak %M KiB' "$fast/solidweave/solidweave" $large_args >/dev/null
fi
