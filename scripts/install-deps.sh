#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# skipping those already present. Uses sudo when not run as root.
# With --clients: only the clients that scripts/check_clients.sh opens a
# solid in (make test-clients), which make test does not need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config   # compiler, build system
  libstb-dev                         # stb_image / stb_image_write (decoder, PNG encoder), compiled from its headers
  libpng-dev zlib1g-dev              # libpng: the quick PNG encoder of the sharp mode's files; zlib: its tests read the chunks' CRCs
  util-linux coreutils               # setpriv and timeout: hostile-input tests run protected-file cases as nobody
  libgtest-dev libgmock-dev          # GoogleTest
  libbenchmark-dev                   # Google Benchmark (bench/)
  teem-apps                          # unu: a real NRRD reader for the side-car header tests
  clang libclang-rt-14-dev libomp-14-dev  # libFuzzer targets (fuzz/)
  hyperfine time                     # whole-run benchmarks
  libopenmpi-dev openmpi-bin         # Open MPI: the distributed solidweave (WEAVE_MPI) and mpirun for its tests
  libopenvdb-dev                     # OpenVDB, for weavetool vdb
  libboost-iostreams-dev             # Boost headers that OpenVDB's headers and find module need (libopenvdb-dev does not pull them in)
  python3-imath                      # the file that libimath-dev's CMake targets name; without it every configure warns of it
  python3-openvdb                    # OpenVDB's Python reader, for the .vdb tests
  chromium                           # headless browser for the viewer page test
  man-db file dpkg-dev               # man -l for the man page test; file and dpkg-shlibdeps for cpack -G DEB
  lintian                            # the package test checks that lintian finds no error in the .deb
  python3-numpy python3-pil          # texture measures (bench/quality.sh)
  pybind11-dev python3-pybind11 python3-dev  # the Python module weave (library/python)
  python3-pytest python3-setuptools python3-pip  # its tests, and pip install --no-build-isolation . from the source tree
)
# Node.js and npm drive the browser test; a machine may have them from
# elsewhere than Debian, whose npm package would then conflict.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
clients_only=false
if [ "${1:-}" = --clients ]; then
  clients_only=true
  packages=(blender paraview python3-paraview xvfb xauth teem-apps)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

$clients_only && exit 0

# Playwright's library (no browser of its own: the test drives Debian's
# chromium) goes into the build tree, where the viewer test looks for it.
playwright_version=1.65.1
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/build/npm"
if ! grep -qs "\"version\": \"$playwright_version\"" "$npm_dir/node_modules/playwright-core/package.json"; then
  echo "installing playwright-core $playwright_version into $npm_dir"
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-save --no-audit --no-fund --loglevel=error "playwright-core@$playwright_version"
fi
