#!/usr/bin/env bash
# The distributed solidweave against the threads-only run on this machine:
# a 128^3 solid from the 128 x 128 exemplars, iterations 3 3 3, at ranks x
# threads = all cores (1 x 15, 3 x 5, 5 x 3, 15 x 1 on 15 cores), each timed
# with hyperfine (median of RUNS); then one finest-level iteration split
# into its parts (mpi_iteration_bench) at the same layouts, and the halo
# traffic per iteration (mpi_halo_bench) at 2 and 4 ranks. Prints figures
# only; never fails on time.
#
# Usage: bench/mpi_scaling.sh THREADS_BUILD MPI_BUILD [RUNS] [SIDE]
#   THREADS_BUILD  a build without MPI (the threads-only run)
#   MPI_BUILD      configured with -DWEAVE_MPI=ON -DWEAVE_BENCH=ON
set -euo pipefail
plain=${1:?usage: bench/mpi_scaling.sh THREADS_BUILD MPI_BUILD [RUNS] [SIDE]}
mpi=${2:?usage: bench/mpi_scaling.sh THREADS_BUILD MPI_BUILD [RUNS] [SIDE]}
runs=${3:-3}
side=${4:-128}
cores=$(nproc)
examples=$(cd "$(dirname "$0")/.." && pwd)/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args="$examples/rockmoss_128.png $examples/stone_128.png $examples/brick_128.png $side $work/solid.vol 3 3 3"
flags=(--oversubscribe --bind-to none)
[ "$(id -u)" -ne 0 ] || flags+=(--allow-run-as-root)

# Rank counts that divide the cores, among 1, 3, 5 and 15 (any with 15 cores).
layouts=()
for r in 1 3 5 15; do
  [ $((cores % r)) -eq 0 ] && layouts+=("$r")
done

echo "solidweave ${side}^3 from rockmoss_128, stone_128, brick_128, iterations 3 3 3; $cores cores; median of $runs runs"
commands=(-n "threads only (1 x $cores)" "env OMP_NUM_THREADS=$cores $plain/solidweave/solidweave $args")
for r in "${layouts[@]}"; do
  t=$((cores / r))
  commands+=(-n "mpirun $r x $t" "mpirun ${flags[*]} -np $r -x OMP_NUM_THREADS=$t $mpi/solidweave/solidweave $args")
done
hyperfine -N --runs "$runs" --style basic --export-json "$work/runs.json" "${commands[@]}" >/dev/null
python3 - "$work/runs.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
print(f"  {'layout':<26} {'median s':>9} {'min s':>8} {'max s':>8} {'vs threads only':>16}")
for r in results:
    print(f"  {r['command']:<26} {r['median']:9.2f} {r['min']:8.2f} {r['max']:8.2f} {base / r['median']:15.2f}x")
PY

echo
echo "-- one iteration at the finest level from a random start, by part (mpi_iteration_bench)"
for r in "${layouts[@]}"; do
  mpirun "${flags[@]}" -np "$r" -x OMP_NUM_THREADS=$((cores / r)) "$mpi/bench/mpi_iteration_bench" \
    "$examples/rockmoss_128.png" "$examples/stone_128.png" "$examples/brick_128.png" "$side" 2 "$work/iteration.vol"
done

echo
echo "-- halo traffic per iteration (mpi_halo_bench)"
for r in 2 4; do
  mpirun "${flags[@]}" -np "$r" -x OMP_NUM_THREADS=1 "$mpi/bench/mpi_halo_bench" 64 128 256
done
