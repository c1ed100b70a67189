#!/usr/bin/env bash
# The ablation of the sharp mode: each of its changes on its own and all of
# them together, by the in-process runner bench/quality_ablation (a build
# configured with -DWEAVE_BENCH=ON): the plane's parts (c, a, l, r), then
# the solid's, each left out of the whole (t, f, s, u, h, e, p, b; 128^3 unless
# --solid-side 64). Same exemplars, sizes and measures as bench/quality.sh.
# The figures of the last runs are in bench/ABLATION.md.
#
# Usage: bench/ablation.sh BENCH_BUILD_DIR [options of bench/quality.py]
set -euo pipefail
build=${1:?usage: bench/ablation.sh BENCH_BUILD_DIR [quality.py options]}
build=$(cd "$build" && pwd)
shift
cd "$(dirname "$0")/.."
# Given configurations run as given; --plane-only or --solid-only runs one half.
for a in "$@"; do
  case $a in --configs | --configs=*) exec /usr/bin/python3 bench/quality.py "$build" --runner ablation "$@" ;; esac
done
plane=1 solid=1 rest=()
for a in "$@"; do
  case $a in
    --plane-only) solid=0 ;;
    --solid-only) plane=0 ;;
    *) rest+=("$a") ;;
  esac
done
if [ $plane = 1 ]; then
  /usr/bin/python3 bench/quality.py "$build" --runner ablation --plane-only \
    --configs standard,sharp,sharpc,sharpa,sharpl,sharpr,sharpca,sharpcl,sharpcr,sharpcal,sharpclr,sharpcalr ${rest[@]+"${rest[@]}"}
fi
if [ $solid = 1 ]; then
  /usr/bin/python3 bench/quality.py "$build" --runner ablation --solid-only \
    --configs standard,sharp,sharptsuhepb,sharpsuhepb,sharptuhepb,sharptshepb,sharptsuepb,sharptsuhpb,sharptsuheb,sharptsuhep,sharptfsuhepb ${rest[@]+"${rest[@]}"}
fi
