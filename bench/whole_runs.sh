#!/usr/bin/env bash
# Whole runs of both programs, the fast build against the comparison build
# (configured with -DWEAVE_REFERENCE=ON), timed side by side with hyperfine,
# which prints how many times faster the fast build is; the fast build at one
# thread against all threads (the speedup of whole runs); then the peak
# memory (maximum resident set) of one run of each with GNU time.
#
# Then the solid's peak memory per voxel at the finest level: two runs at
# iterations 1 1 1 (96^3 and 160^3, fast build) and the growth of the peak
# between them per added voxel, which leaves out what does not grow with
# the side (exemplars, window sets, search tables).
#
# Usage: bench/whole_runs.sh FAST_BUILD REFERENCE_BUILD [RUNS] [--large] [--huge]
#   RUNS     runs per command (default 2; the comparison build takes minutes;
#            give 5 or more for the scaling figures)
#   --large  also 128^3 and 256^3 solids from the 128 x 128 exemplars at
#            iterations 3 3 3, fast build only (about 15 s and 1 to 2
#            minutes on 15 cores, 1.1 GiB; about an hour and a day with the
#            comparison build, which is why that one is not run)
#   --huge   also a 512^3 solid at iterations 1 1 1, fast build only
#            (about 11 GiB: run it only on a machine with 16 GB free)
# Prints figures only; never fails on time.
set -euo pipefail
fast=${1:?usage: bench/whole_runs.sh FAST_BUILD REFERENCE_BUILD [RUNS] [--large]}
reference=${2:?usage: bench/whole_runs.sh FAST_BUILD REFERENCE_BUILD [RUNS] [--large]}
runs=2
large=0
huge=0
for arg in "${@:3}"; do
  case $arg in
    --large) large=1 ;;
    --huge) huge=1 ;;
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

# cpu NAME COMMAND...: one run under GNU time, wall and CPU seconds (user
# and system; threads that wait by spinning count too).
cpu() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -n 1 |
    awk -v name="$name" '{ printf "  %-24s wall %7.3f s, cpu %7.2f s\n", name, $1, $2 + $3 }'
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
# The same seed at both thread counts, so that both runs do the same work
# (and write the same file): grass_128 for the plane, as in the README.
all=${OMP_NUM_THREADS:-$(nproc)}
scaling_sheet="--seed 3 $examples/grass_128.png 256 256 $work/plane.png 3 3 3"
scaling_solid="--seed 3 $solid_args"
echo "-- scaling of whole runs, fast build: one thread against $all, --seed 3"
# On a shared machine the wall times depend on what else runs: the load
# average and the CPU seconds of one more run of each say how much.
echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
hyperfine -N --runs "$runs" --style basic \
  -n "sheetweave 1 thread" "$fast/sheetweave/sheetweave --threads 1 $scaling_sheet" \
  -n "sheetweave $all threads" "$fast/sheetweave/sheetweave --threads $all $scaling_sheet" \
  -n "sheetweave default (one thread fewer, with OMP_NUM_THREADS unset)" "$fast/sheetweave/sheetweave $scaling_sheet"
hyperfine -N --runs "$runs" --style basic \
  -n "solidweave 1 thread" "$fast/solidweave/solidweave --threads 1 $scaling_solid" \
  -n "solidweave $all threads" "$fast/solidweave/solidweave --threads $all $scaling_solid"
# shellcheck disable=SC2086
{
  cpu "sheetweave 1 thread" "$fast/sheetweave/sheetweave" --threads 1 $scaling_sheet
  cpu "sheetweave $all threads" "$fast/sheetweave/sheetweave" --threads "$all" $scaling_sheet
  cpu "solidweave 1 thread" "$fast/solidweave/solidweave" --threads 1 $scaling_solid
  cpu "solidweave $all threads" "$fast/solidweave/solidweave" --threads "$all" $scaling_solid
}
echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
echo "-- peak memory, one run each"
# shellcheck disable=SC2086
{
  peak "sheetweave 256^2 fast" "$fast/sheetweave/sheetweave" $sheet_args
  peak "sheetweave 256^2 reference" "$reference/sheetweave/sheetweave" $sheet_args
  peak "solidweave 64^3 fast" "$fast/solidweave/solidweave" $solid_args
  peak "solidweave 64^3 reference" "$reference/solidweave/solidweave" $solid_args
}

# solid SIDE ITERATIONS...: one fast-build solid from the 128 x 128
# exemplars under GNU time; prints wall time and peak, leaves the peak in KiB
# in $solid_kib.
solid() {
  local side=$1
  shift
  local out
  out=$(/usr/bin/time -f '%e %M' "$fast/solidweave/solidweave" "$examples/rockmoss_128.png" "$examples/stone_128.png" \
    "$examples/brick_128.png" "$side" "$work/solid_$side.vol" "$@" 2>&1 >/dev/null | tail -n 1)
  solid_kib=${out#* }
  awk -v side="$side" -v it="$*" -v s="${out% *}" -v kib="$solid_kib" \
    'BEGIN { printf "  %4d^3, iterations %s: wall %7.1f s, peak %8.1f MiB, %5.1f B per voxel\n", side, it, s, kib / 1024, kib * 1024 / side ^ 3 }'
}

echo
echo "-- solidweave from the 128 x 128 exemplars, peak memory per voxel at the finest level, fast build"
solid 96 1 1 1
small=$solid_kib
solid 160 1 1 1
awk -v a="$small" -v b="$solid_kib" \
  'BEGIN { printf "  growth from 96^3 to 160^3: %.1f B per voxel\n", (b - a) * 1024 / (160 ^ 3 - 96 ^ 3) }'

if [ "$large" = 1 ]; then
  echo
  echo "-- solidweave from the 128 x 128 exemplars, iterations 3 3 3, fast build"
  solid 128 3 3 3
  solid 256 3 3 3
fi
if [ "$huge" = 1 ]; then
  echo
  echo "-- solidweave from the 128 x 128 exemplars, iterations 1 1 1, fast build"
  solid 512 1 1 1
fi
