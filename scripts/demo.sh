#!/usr/bin/env bash
# Runs both programs on the bundled exemplars and makes previews of the
# results. Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
cd "$(dirname "$0")/.."
mkdir -p out
start=$(date +%s)

echo "== sheetweave: examples/brick_128.png -> out/brick_256.png"
"$build/sheetweave/sheetweave" examples/brick_128.png 256 256 out/brick_256.png 5 4 1 | tr '\r' '\n' | grep -v '%$'

echo "== solidweave: examples/rockmoss_64.png x3 -> out/rockmoss_64.vol"
"$build/solidweave/solidweave" examples/rockmoss_64.png examples/rockmoss_64.png examples/rockmoss_64.png \
  64 out/rockmoss_64.vol 6 4 2 | tr '\r' '\n' | grep -v '%$'

tool="$build/weavetool/weavetool"
echo "== weavetool: side-car headers and previews (each prints the path it wrote)"
"$tool" info out/rockmoss_64.vol
"$tool" headers out/rockmoss_64.vol
"$tool" slices out/rockmoss_64.vol out/rockmoss_64_slices.png
"$tool" cube out/rockmoss_64.vol out/rockmoss_64_cube.png
"$tool" atlas out/rockmoss_64.vol out/rockmoss_64_atlas.png
"$tool" tile out/brick_256.png out/brick_256_tile.png

echo
echo "finished in $(( $(date +%s) - start )) s on $(nproc) cores; results:"
ls -1 out/* | sed 's/^/  /'
