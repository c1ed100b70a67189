#!/usr/bin/env bash
# Runs the benchmarks of a build configured with -DWEAVE_BENCH=ON and prints
# their figures; fails only when a benchmark finds wrong results, never on
# time. Usage: bench/run.sh BUILD_DIR
# Each benchmark is one section below; add new ones the same way.
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}

echo "== search kernel: reference scan vs fast search, queries per second =="
"$build/bench/search_bench" --benchmark_color=false
