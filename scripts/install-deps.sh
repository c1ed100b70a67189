#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# skipping those already present. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config   # compiler, build system
  libstb-dev                         # stb_image / stb_image_write (decoder, PNG encoder)
  libgtest-dev libgmock-dev          # GoogleTest
  libbenchmark-dev                   # Google Benchmark (bench/)
  teem-apps                          # unu: a real NRRD reader for the side-car header tests
  clang libclang-rt-14-dev libomp-14-dev  # libFuzzer targets (fuzz/)
  hyperfine time                     # whole-run benchmarks
  libopenmpi-dev openmpi-bin         # Open MPI: the distributed solidweave (WEAVE_MPI) and mpirun for its tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
