#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR SOURCE_DIR PYTHON|none
# Installs the build into a scratch prefix and uses only that copy:
#   - the README's C++ example (its CMakeLists.txt and texture.cpp, cut
#     from README.md as written) built with find_package(weave CONFIG),
#     and the same source built with pkg-config's flags alone: each writes
#     the PNG file sheetweave writes for the same seed and arguments;
#   - with PYTHON: the README's Python example against the installed module,
#     whose texture has the program's pixels and whose volume file is
#     solidweave's, and pip install --no-build-isolation of the source tree
#     (reusing this build), whose module imports and runs.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
python=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The fenced block of language $1 in the README's "Use it from code" section.
example() {
  awk -v lang="$1" '
    /^## / { inside = ($0 == "## Use it from code") }
    inside && $0 == "```" lang { copying = 1; next }
    copying && $0 == "```" { exit }
    copying { print }' "$source/README.md"
}

mkdir -p "$scratch/consumer" "$scratch/run" "$scratch/program"
example cmake >"$scratch/consumer/CMakeLists.txt"
example cpp >"$scratch/consumer/texture.cpp"
[ -s "$scratch/consumer/texture.cpp" ] || fail "no C++ example in the README"
ln -s "$source/examples" "$scratch/run/examples"
ln -s "$source/examples" "$scratch/program/examples"
(cd "$scratch/program" &&
  "$build/sheetweave/sheetweave" --sharp --seed 7 examples/brick_128.png 256 256 brick_256.png 3 3 3 >/dev/null &&
  "$build/solidweave/solidweave" --seed 7 examples/brick_128.png examples/brick_128.png examples/brick_128.png 32 \
    brick_32.vol 1 1 1 >/dev/null)

# find_package(weave CONFIG) from the installed package alone.
if cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/log" 2>&1 &&
  cmake --build "$scratch/consumer/build" >>"$scratch/log" 2>&1; then
  (cd "$scratch/run" && "$scratch/consumer/build/texture") || fail "the C++ example failed"
  cmp "$scratch/run/brick_256.png" "$scratch/program/brick_256.png" ||
    fail "the C++ example's PNG differs from sheetweave's"
else
  cat "$scratch/log"
  fail "the C++ example does not build against the installed package"
fi

# pkg-config alone.
pc=$(dirname "$(find "$prefix" -name weave.pc)")
version=$(sed -n 's/^project(weave VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ "$(PKG_CONFIG_PATH=$pc pkg-config --modversion weave)" = "$version" ] || fail "weave.pc does not state version $version"
rm -f "$scratch/run/brick_256.png"
# shellcheck disable=SC2046 # the flags are words
if c++ -o "$scratch/texture_pc" "$scratch/consumer/texture.cpp" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs weave); then
  libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir weave)
  (cd "$scratch/run" && LD_LIBRARY_PATH=$libdir "$scratch/texture_pc") || fail "the pkg-config build failed to run"
  cmp "$scratch/run/brick_256.png" "$scratch/program/brick_256.png" || fail "the pkg-config build's PNG differs"
else
  fail "the C++ example does not build with pkg-config's flags"
fi

if [ "$python" != none ]; then
  site=$prefix/lib/python3/dist-packages
  example python >"$scratch/run/example.py"
  # The example as written, then its results against the programs'.
  (cd "$scratch/run" && PYTHONPATH=$site "$python" -c '
exec(open("example.py").read())
assert weave.__file__.startswith("'"$site"'"), weave.__file__
import numpy as np
from PIL import Image
assert (t == np.asarray(Image.open("../program/brick_256.png"))).all(), "the plane differs from sheetweave'"'"'s"
assert open("brick_32.vol", "rb").read() == open("../program/brick_32.vol", "rb").read(), "the volume file differs"
' >"$scratch/python.log" 2>&1) || { cat "$scratch/python.log"; fail "the Python example"; }
  grep -qx '(256, 256, 3) uint8' "$scratch/python.log" || fail "the Python example did not print (256, 256, 3) uint8"

  # pip from the source tree, into a folder of its own (Debian's pip
  # installs into the system's site only through apt).
  if WEAVE_CMAKE_BUILD_DIR=$build "$python" -m pip install -q --no-build-isolation --no-deps --no-index \
    --target "$scratch/pip" "$source" >"$scratch/pip.log" 2>&1; then
    PYTHONPATH=$scratch/pip "$python" -c '
import weave, numpy as np
assert weave.__file__.startswith("'"$scratch/pip"'"), weave.__file__
assert weave.__version__ == "'"$version"'"
a = np.zeros((32, 32, 3), np.uint8)
assert weave.plane(a, 16, 16, iterations=(1, 0, 0), seed=1).shape == (16, 16, 3)
' || fail "the module pip installed"
  else
    cat "$scratch/pip.log"
    fail "pip install --no-build-isolation"
  fi
fi

[ "$failures" -eq 0 ] && echo "consumer_test.sh: all checks passed"
[ "$failures" -eq 0 ]
