#!/usr/bin/env bash
# Runs the benchmarks and prints their figures; fails only when a benchmark
# finds wrong results or has nothing to measure, never on time.
# Usage: bench/run.sh BUILD_DIR [REFERENCE_BUILD_DIR]
#   BUILD_DIR            configured with -DWEAVE_BENCH=ON
#   REFERENCE_BUILD_DIR  configured with -DWEAVE_REFERENCE=ON; when given,
#                        whole runs of both programs are timed against it
# Each benchmark is one section below; add new ones the same way.
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR [REFERENCE_BUILD_DIR]}
reference=${2:-}
here=$(dirname "$0")

echo "== search kernel: reference scan vs fast search, queries per second =="
"$build/bench/search_bench" --benchmark_color=false

echo
echo "== optimisation and search steps: threads and console output, ms per step =="
"$build/bench/step_bench" --benchmark_color=false

echo
echo "== sheetweave whole runs at the speed table's sizes, both modes, 1 thread and all =="
"$here/plane_sizes.sh" "$build"

echo
echo "== quality check: sharp planes within 5 % of the exact search's figures =="
"$here/quality.sh" "$build" --plane-only --configs sharp --check

if [ -n "$reference" ]; then
  echo
  echo "== whole runs: fast build vs comparison build =="
  "$here/whole_runs.sh" "$build" "$reference"
fi
