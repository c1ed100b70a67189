#!/usr/bin/env bash
# The ablation of the sharp mode: each of its changes on its own and all of
# them together (b, h and m are the solid's, l the plane's), by the in-process runner bench/quality_ablation (a build
# configured with -DWEAVE_BENCH=ON). Same exemplars, sizes and measures as
# bench/quality.sh. The figures of the last run are in bench/ABLATION.md.
#
# Usage: bench/ablation.sh BENCH_BUILD_DIR [options of bench/quality.py]
set -euo pipefail
build=${1:?usage: bench/ablation.sh BENCH_BUILD_DIR [quality.py options]}
build=$(cd "$build" && pwd)
shift
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/quality.py "$build" --runner ablation \
  --configs standard,sharp,sharpc,sharpa,sharpl,sharpr,sharpca,sharpcl,sharpcr,sharpcal,sharpclr,sharpcalr,sharpcb,sharpcbh,sharpcbr,sharpcbhr,sharpcbhrm "$@"
