#!/usr/bin/env bash
# The quality table: both programs in both modes on the bundled exemplars,
# measured with ../shared/tools/texmetrics.py (planes 128^2 -> 256^2) and
# ../shared/tools/solidmetrics.py (solids: the same exemplar on all three
# axes, 128^2 -> 128^3, or with --solid-side 64 the 64^2 ones -> 64^3),
# iterations 3 3 3, seeds 1 2 3. Prints means per mode (--per-exemplar: and
# per exemplar); never fails on the figures.
#
# Usage: bench/quality.sh BUILD_DIR [options of bench/quality.py]
#   e.g. bench/quality.sh build/release --seeds 1 --plane-only
#        bench/quality.sh build/release --solid-only --solid-side 64 --per-exemplar
# The planes take about two minutes on 15 cores, the 128^3 solids about
# twenty.
set -euo pipefail
build=${1:?usage: bench/quality.sh BUILD_DIR [quality.py options]}
build=$(cd "$build" && pwd)
shift
cd "$(dirname "$0")/.."
# Debian's interpreter, which has python3-numpy and python3-pil.
exec /usr/bin/python3 bench/quality.py "$build" --runner programs "$@"
