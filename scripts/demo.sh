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

echo "== the same two with --sharp: out/brick_256_sharp.png, out/rockmoss_64_sharp.vol"
"$build/sheetweave/sheetweave" --sharp examples/brick_128.png 256 256 out/brick_256_sharp.png 5 4 1 \
  | tr '\r' '\n' | grep -v '%$'
"$build/solidweave/solidweave" --sharp examples/rockmoss_64.png examples/rockmoss_64.png examples/rockmoss_64.png \
  64 out/rockmoss_64_sharp.vol 6 4 2 | tr '\r' '\n' | grep -v '%$'

echo "== a 128^3 solid from examples/rockmoss_128.png, by default and with --sharp (a minute or two)"
"$build/solidweave/solidweave" --seed 1 examples/rockmoss_128.png examples/rockmoss_128.png examples/rockmoss_128.png \
  128 out/rockmoss_128.vol 3 3 3 | tr '\r' '\n' | grep -v '%$'
"$build/solidweave/solidweave" --sharp --seed 1 examples/rockmoss_128.png examples/rockmoss_128.png \
  examples/rockmoss_128.png 128 out/rockmoss_128_sharp.vol 3 3 3 | tr '\r' '\n' | grep -v '%$'

tool="$build/weavetool/weavetool"
echo "== weavetool: side-car headers and previews (each prints the path it wrote)"
"$tool" info out/rockmoss_64.vol
"$tool" headers out/rockmoss_64.vol
"$tool" slices out/rockmoss_64.vol out/rockmoss_64_slices.png
"$tool" cube out/rockmoss_64.vol out/rockmoss_64_cube.png
"$tool" atlas out/rockmoss_64.vol out/rockmoss_64_atlas.png
"$tool" tile out/brick_256.png out/brick_256_tile.png
"$tool" slices out/rockmoss_64_sharp.vol out/rockmoss_64_sharp_slices.png
"$tool" tile out/brick_256_sharp.png out/brick_256_sharp_tile.png
"$tool" slices out/rockmoss_128.vol out/rockmoss_128_slices.png
"$tool" slices out/rockmoss_128_sharp.vol out/rockmoss_128_sharp_slices.png
"$tool" vdb out/rockmoss_64.vol out/rockmoss_64.vdb
"$tool" html out/rockmoss_64.vol out/rockmoss_64.html

echo "== side by side: exemplar | default | --sharp (solid: exemplar, then slices of default and --sharp)"
scripts/side_by_side.py out/brick_compare.png examples/brick_128.png out/brick_256.png out/brick_256_sharp.png
scripts/side_by_side.py --vertical --zoom 3 out/rockmoss_compare.png examples/rockmoss_64.png \
  out/rockmoss_64_slices.png out/rockmoss_64_sharp_slices.png
scripts/side_by_side.py --vertical --zoom 2 out/rockmoss_128_compare.png examples/rockmoss_128.png \
  out/rockmoss_128_slices.png out/rockmoss_128_sharp_slices.png

echo
echo "finished in $(( $(date +%s) - start )) s on $(nproc) cores; results:"
ls -1 out/* | sed 's/^/  /'
echo
echo "to look at the solid:"
echo "  in a browser:  open out/rockmoss_64.html (orbit, cut, carve a sphere; offline)"
echo "  in Blender:    blender --python scripts/blender_import_solid.py -- out/rockmoss_64.vdb   (then F12)"
echo "  in ParaView:   paraview out/rockmoss_64.vol.mhd   (teem-unu opens out/rockmoss_64.vol.nhdr)"
