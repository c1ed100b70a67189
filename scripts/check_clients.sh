#!/usr/bin/env bash
# Opens a demo solid in the real clients the README sends people to and
# prints a pass/fail table: Blender (the .vdb through
# scripts/blender_import_solid.py, one Cycles frame compared with the
# voxels), ParaView's pvpython (the .mhd side-car: dimensions, components,
# a slice's voxels) and teem's unu (the .nhdr side-car: a slice's voxels).
# Installs blender, paraview, python3-paraview and xvfb from Debian when
# missing. Usage: scripts/check_clients.sh BUILD_DIR   (make test-clients)
set -uo pipefail
build=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh --clients || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
solid="$work/rockmoss_64.vol"
"$build/solidweave/solidweave" examples/rockmoss_64.png examples/rockmoss_64.png examples/rockmoss_64.png \
  64 "$solid" 6 4 2 >/dev/null || { echo "solidweave failed"; exit 1; }
tool="$build/weavetool/weavetool"
"$tool" headers "$solid" >/dev/null && "$tool" vdb "$solid" "$work/rockmoss_64.vdb" >/dev/null ||
  { echo "weavetool failed"; exit 1; }

results=()
failed=0
# Runs one client check; its last line of output is "CLIENT: PASS|FAIL detail".
check() {
  local name=$1 file=$2
  shift 2
  local line
  line=$("$@" 2>"$work/$name.err" | grep -E "^$name: (PASS|FAIL)" | tail -n 1)
  [ -n "$line" ] || line="$name: FAIL no verdict ($(tail -n 1 "$work/$name.err"))"
  [[ $line == "$name: PASS"* ]] || failed=1
  results+=("$(printf '%-9s %-6s %s' "$name" "$file" "${line#"$name: "}")")
}

unu_check() {
  # The middle z slice through the .nhdr, as raw bytes, against those bytes
  # of the volume file.
  local n=64 z=32
  local offset=$((4096 + 3 * n * n * z)) length=$((3 * n * n))
  if cmp -s <(tail -c +$((offset + 1)) "$solid" | head -c $length) \
            <(teem-unu slice -i "$solid.nhdr" -a 3 -p $z | teem-unu save -f nrrd -e raw -o - | tail -c $length); then
    echo "unu: PASS teem-unu slice of .nhdr: slice z = $z equal to the file"
  else
    echo "unu: FAIL teem-unu slice of .nhdr: slice z = $z differs from the file"
  fi
}

check blender .vdb blender -b --factory-startup --python "$root/tests/weavetool/clients/blender_check.py" -- \
  "$root/scripts/blender_import_solid.py" "$solid" "$work/rockmoss_64.vdb" "$work/render.png"
check paraview .mhd xvfb-run -a pvpython --force-offscreen-rendering "$root/tests/weavetool/clients/paraview_check.py" "$solid"
check unu .nhdr unu_check

echo
printf '%-9s %-6s %s\n' client file result
for r in "${results[@]}"; do echo "$r"; done
exit $failed
