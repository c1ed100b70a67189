#!/usr/bin/env bash
# under_mpirun.sh MPIRUN RANKS PROGRAM [ARGS...]: the program on RANKS ranks
# of this machine, one thread each, also as root and on fewer cores.
set -euo pipefail
mpirun=$1 ranks=$2
shift 2
flags=(--oversubscribe -x OMP_NUM_THREADS=1)
[ "$(id -u)" -ne 0 ] || flags+=(--allow-run-as-root)
exec "$mpirun" "${flags[@]}" -np "$ranks" "$@"
