#!/usr/bin/env bash
# A distributed run given --seed writes the file of the one-thread run of
# that seed, byte for byte, in the default mode or with --sharp in the
# sharp one:
#   same_bytes.sh [--sharp] CHECK SOLIDWEAVE MPIRUN RANKS THREADS SIDE N0 N1 N2 EXEMPLAR_X EXEMPLAR_Y EXEMPLAR_Z
# Both runs write "out.vol" from directories of their own, so the name
# field of the header is the same.
set -euo pipefail
mode=() label=""
if [ "$1" = --sharp ]; then
    mode=(--sharp) label=" --sharp"
    shift
fi
check=$1 solidweave=$2 mpirun=$3 ranks=$4 threads=$5 side=$6 n0=$7 n1=$8 n2=$9
shift 9
exemplars=("$@")
seed=12345
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/serial" "$dir/mpi"
flags=(--oversubscribe)
[ "$(id -u)" -ne 0 ] || flags+=(--allow-run-as-root)

(cd "$dir/serial" && "$check" "${mode[@]}" $seed "${exemplars[@]}" "$side" out.vol $n0 $n1 $n2 >/dev/null)
(cd "$dir/mpi" && "$mpirun" "${flags[@]}" -np "$ranks" \
    "$solidweave" "${mode[@]}" --seed $seed --threads "$threads" "${exemplars[@]}" "$side" out.vol $n0 $n1 $n2 >"$dir/console.txt")
if ! cmp "$dir/serial/out.vol" "$dir/mpi/out.vol"; then
    echo "side $side at $ranks ranks x $threads threads$label differs from the one-thread run"
    exit 1
fi
# The distributed run leaves no temporary file behind.
leftover=$(ls "$dir/mpi" | grep -v '^out\.vol$' || true)
if [ -n "$leftover" ]; then
    echo "left behind: $leftover"
    exit 1
fi
echo "side $side at $ranks ranks x $threads threads$label: $(stat -c %s "$dir/mpi/out.vol") bytes as the one-thread run"
