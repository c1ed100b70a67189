#!/usr/bin/env bash
# install_test.sh tree|package BUILD_DIR
#   tree:    cmake --install into a scratch prefix; the three programs are
#            in bin/ and run from there (the viewer page is inside
#            weavetool), each man page is in share/man/man1, renders with
#            man -l without a warning, and has the sections a reader looks for.
#   package: cpack -G DEB into a scratch folder; dpkg-deb -c lists the
#            programs and man pages under /usr, and every library the
#            programs link is owned by a package the .deb depends on; the
#            package has its copyright file (naming the licence of every
#            bundled image), changelog and README under /usr/share/doc/weave,
#            a maintainer with a real mail host, and lintian finds no error.
set -euo pipefail
mode=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
programs=(sheetweave solidweave weavetool)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_tree() {
  cmake --install "$build" --prefix "$scratch/usr" >/dev/null
  for p in "${programs[@]}"; do
    [ -x "$scratch/usr/bin/$p" ] || fail "bin/$p missing"
    page="$scratch/usr/share/man/man1/$p.1.gz"
    [ -f "$page" ] || { fail "man page of $p missing"; continue; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $p: $warnings"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "CONSOLE OUTPUT" "EXIT STATUS" FILES EXAMPLES; do
      grep -qx "$section" <<<"$text" || fail "man page of $p has no $section section"
    done
    version=$(sed -n 's/^project(weave VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
    grep -q "weave $version" <<<"$text" || fail "man page of $p does not state version $version"
  done
  for doc in copyright changelog.gz README.md examples/PROVENANCE.md docs/architecture.md docs/rockmoss_128_compare.png; do
    [ -f "$scratch/usr/share/doc/weave/$doc" ] || fail "share/doc/weave/$doc missing"
  done
  # The installed weavetool carries its viewer page: no data file beside it.
  printf 'VOLU\4\0\0\0' >"$scratch/v.vol"
  head -c 256 /dev/zero >>"$scratch/v.vol"
  printf '\1\0\0\0\1\0\0\0\3\0\0\0\1\0\0\0' >>"$scratch/v.vol"
  head -c $((4096 - 280)) /dev/zero >>"$scratch/v.vol"
  printf '\377\0\7' >>"$scratch/v.vol"
  "$scratch/usr/bin/weavetool" html "$scratch/v.vol" "$scratch/v.html" >/dev/null || fail "installed weavetool html"
  grep -q 'data-side="1">/wAH</script>' "$scratch/v.html" || fail "installed weavetool's page lacks the voxels"
}

check_package() {
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack"; return; }
  deb=$(ls "$scratch"/package/*.deb)
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for p in "${programs[@]}"; do
    grep -qx "./usr/bin/$p" <<<"$listing" || fail "package lacks /usr/bin/$p"
    grep -qx "./usr/share/man/man1/$p.1.gz" <<<"$listing" || fail "package lacks the man page of $p"
  done
  for doc in copyright changelog.gz README.md examples/PROVENANCE.md examples/rockmoss_64.png; do
    grep -qx "./usr/share/doc/weave/$doc" <<<"$listing" || fail "package lacks /usr/share/doc/weave/$doc"
  done
  grep -qx "./usr/share/weave/blender_import_solid.py" <<<"$listing" || fail "package lacks the Blender script"
  dpkg-deb -x "$deb" "$scratch/unpacked"
  copyright="$scratch/unpacked/usr/share/doc/weave/copyright"
  for image in brick grass rockmoss stone; do
    grep -q "^Files: .*examples/${image}_\*.png" "$copyright" || fail "copyright does not name the licence of $image"
  done
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ $maintainer =~ \<[^@]+@[^@]+\.[a-z]+\>$ && $maintainer != *@localhost* ]] || fail "maintainer $maintainer"
  if command -v lintian >/dev/null 2>&1; then
    errors=$(lintian "$deb" 2>/dev/null | grep '^E:' || true)
    [ -z "$errors" ] || fail "lintian: $errors"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  [ -n "$depends" ] || fail "package has no dependencies"
  # Each shared library a program links directly (its NEEDED entries), at
  # the path the loader finds it, belongs to a Debian package that must be
  # among the dependencies.
  depends_names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
  for p in "${programs[@]}"; do
    binary="$build/$p/$p"
    for needed in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      lib=$(ldd "$binary" | awk -v n="$needed" '$1 == n && $3 ~ /^\// {print $3}')
      [ -n "$lib" ] || continue # the loader itself
      owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null || true)
      owner=$(head -n1 <<<"$owner" | cut -d: -f1)
      [ -n "$owner" ] || { fail "$p links $lib, which no package owns"; continue; }
      grep -qxF "$owner" <<<"$depends_names" || fail "$p links $needed of $owner, not in Depends: $depends"
    done
  done
}

case "$mode" in
  tree) check_tree ;;
  package) check_package ;;
  *) echo "usage: install_test.sh tree|package BUILD_DIR"; exit 2 ;;
esac
[ "$failures" -eq 0 ] && echo "install_test.sh $mode: all checks passed"
[ "$failures" -eq 0 ]
