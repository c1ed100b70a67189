#!/usr/bin/env bash
# The quality table: both programs in both modes on the bundled exemplars,
# measured with ../shared/tools/texmetrics.py (planes 128^2 -> 256^2, solids
# 64^2 on all three axes -> 64^3, slices on all three axes), iterations
# 3 3 3, seeds 1 2 3. Prints means per mode; never fails on the figures.
#
# Usage: bench/quality.sh BUILD_DIR [options of bench/quality.py]
#   e.g. bench/quality.sh build/release --seeds 1 --plane-only
# Takes about two minutes on 15 cores.
set -euo pipefail
build=${1:?usage: bench/quality.sh BUILD_DIR [quality.py options]}
build=$(cd "$build" && pwd)
shift
cd "$(dirname "$0")/.."
# Debian's interpreter, which has python3-numpy and python3-pil.
exec /usr/bin/python3 bench/quality.py "$build" --runner programs "$@"
