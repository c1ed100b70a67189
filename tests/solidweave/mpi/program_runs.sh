#!/usr/bin/env bash
# The MPI build's solidweave under mpirun, as a user runs it:
#   program_runs.sh CASE SOLIDWEAVE MPIRUN EXEMPLAR_X EXEMPLAR_Y EXEMPLAR_Z
# CASE is one of
#   console      3 ranks: the console texts come once, from rank 0, with
#                every step's label even where the coarsest level (side 2)
#                has fewer planes than ranks; status 0
#   interactive  2 ranks: rank 0 asks, every rank follows the answers; the
#                run ends with its input, ending the question's line, status 0
#   usage        2 ranks, seven arguments: one usage text, status 1
#   options      2 ranks: --help (with --sharp) and --version print once with status 0;
#                a malformed output_dim, and an OMP_NUM_THREADS that only
#                rank 1 is given and that is too large, are refused once
#                with status 1 and no volume file; --sharp runs at 2 ranks
#                and in a job of one, status 0, writing the finest level
#   progress     2 ranks: --progress is left out of the help and refused
#                once with status 1 and no volume file; a job of one runs it
#                as the one-process program
#   full         2 ranks writing to /dev/full: every write warns once,
#                saying why, and the run ends with status 1
#   load         3 ranks, rank 1 cannot read its y exemplar: one
#                "failed to load" line naming it, status 1, no volume file
#   replace      2 ranks writing through a symbolic link to a file with
#                mode 600: the link stays a link, the file it leads to holds
#                the finest level and keeps its mode, no temporary is left;
#                a dangling link is written through
#   memory       2 ranks, rank 1 limited to 300 MB of address space for a
#                side whose slab needs more: one refusal, from that rank,
#                before any volume is made, status 1, no volume file
#   fulldisk     3 and 4 ranks writing a side-48 run to a 300 KiB tmpfs that
#                holds an older side-32 volume (and then a nearly full one):
#                status 1, warnings saying why on standard error, and the
#                file there is always a whole volume, with nothing beside
#                it; skipped (status 77) where no tmpfs can be mounted
#   temporaries  3 ranks: files named like temporaries (OUTPUT.tmpPID for the
#                next few hundred pids, and a dotted one) survive a run, no
#                lock-test file is left, and SIGTERM to rank 0 in the middle
#                of its writes leaves nothing beside the output either
#   slab         4 ranks, each limited to 300 MB of address space, for a
#                side that one process is refused but a quarter of which
#                fits: each rank estimates its own slab, and the run ends
#                with the whole volume, status 0
# ctest's timeout turns a hang into a failure.
set -uo pipefail
case_=$1 solidweave=$2 mpirun=$3 ex=$4 ey=$5 ez=$6
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
flags=(--oversubscribe -x OMP_NUM_THREADS=1)
[ "$(id -u)" -ne 0 ] || flags+=(--allow-run-as-root)

fail() {
    echo "$case_: $*"
    echo "--- console:"
    tr '\r' '\n' <out.txt | grep -v '%$' | head -40
    echo "--- standard error:"
    head -20 err.txt 2>/dev/null
    exit 1
}
count() { tr '\r' '\n' <out.txt | grep -c -x -- "$1"; }
# The same on standard error, where refusals, warnings and reasons go.
counterr() { grep -c -x -- "$1" err.txt; }

case $case_ in
console)
    "$mpirun" "${flags[@]}" -np 3 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "status $status"
    [ "$(count 'upsample!')" -eq 3 ] || fail "upsample! not three times"
    [ "$(count 'searching...done!(0sec)')" -eq 3 ] || fail "not three search lines"
    [ "$(count 'optimizing...done!(0sec)')" -eq 3 ] || fail "not three optimisation lines"
    [ "$(count 'done!(0min)')" -eq 1 ] || fail "run time not once"
    [ "$(stat -c %s out.vol)" -eq $((4096 + 3 * 8 * 8 * 8)) ] || fail "volume file of the wrong size"
    ;;
interactive)
    printf '1\ny\n2\nn\n1\ny\n1\n' >in.txt
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 0 0 0 >out.txt <in.txt
    status=$?
    [ $status -eq 0 ] || fail "status $status"
    text=$(tr '\r' '\n' <out.txt)
    # Passes: level 0 (1 iteration, y), level 1 (2, n), level 1 (1, y),
    # level 2 (1), and a fifth whose question meets the end of input.
    [ "$(grep -o 'number of iterations to perform: ' <<<"$text" | wc -l)" -eq 5 ] || fail "not five count questions"
    [ "$(grep -o 'upsample? (y/n): ' <<<"$text" | wc -l)" -eq 3 ] || fail "not three upsample questions"
    [ "$(grep -c 'optimizing...done!' <<<"$text")" -eq 5 ] || fail "not five iterations"
    # The end of input ends the last question's line.
    tail -c 34 out.txt | cmp -s - <(printf 'number of iterations to perform: \n') ||
        fail "the last question's line is not ended"
    [ "$(stat -c %s out.vol)" -eq $((4096 + 3 * 8 * 8 * 8)) ] || fail "the finest level is not on disk"
    ;;
usage)
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 >out.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "status $status"
    [ "$(count 'usage:')" -eq 1 ] || fail "usage text not once"
    ;;
options)
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" --help >out.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "--help: status $status"
    [ "$(count 'usage:')" -eq 1 ] || fail "help text not once"
    grep -q -- '--seed N' out.txt || fail "help text without its options"
    grep -q -- '--sharp' out.txt || fail "the help leaves out --sharp"
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" --version >out.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "--version: status $status"
    [ "$(grep -c '^solidweave ' out.txt)" -eq 1 ] || fail "version not once"
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8x out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "8x: status $status"
    [ "$(counterr 'output_dim must be a whole number from 1 to 1290, not "8x"')" -eq 1 ] || fail "8x not refused once"
    [ ! -s out.txt ] || fail "8x: the refusal is on standard output"
    "$mpirun" "${flags[@]}" -np 1 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 : \
        -np 1 -x OMP_NUM_THREADS=5000 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "threads: status $status"
    [ "$(grep -c '^OMP_NUM_THREADS asks for 5000 threads' err.txt)" -eq 1 ] || fail "rank 1's thread count not refused once"
    ! grep -q 'searching' out.txt || fail "the run started"
    [ ! -e out.vol ] || fail "a volume file was written"
    for ranks in 2 1; do
        rm -f out.vol
        "$mpirun" "${flags[@]}" -np $ranks "$solidweave" --sharp --seed 5 "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
        status=$?
        [ $status -eq 0 ] || fail "--sharp at $ranks ranks: status $status"
        [ "$(count 'done!(0min)')" -eq 1 ] || fail "--sharp at $ranks ranks: run time not once"
        [ "$(stat -c %s out.vol)" -eq $((4096 + 3 * 8 * 8 * 8)) ] || fail "--sharp at $ranks ranks: not the finest level on disk"
    done
    ;;
full)
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8 /dev/full 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "status $status"
    [ "$(counterr 'warning: could not write the volume file /dev/full: cannot write /dev/full: MPI_ERR_IO: input/output error')" -eq 6 ] ||
        fail "not six warnings with their reason"
    ! grep -q warning out.txt || fail "a warning on standard output"
    ;;
load)
    "$mpirun" "${flags[@]}" -np 1 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 : \
        -np 1 "$solidweave" "$ex" "$dir/missing.png" "$ez" 8 out.vol 1 1 1 : \
        -np 1 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "status $status"
    [ "$(count "failed to load $dir/missing.png")" -eq 1 ] || fail "load failure not reported once"
    [ "$(counterr "$dir/missing.png: cannot open: No such file or directory")" -eq 1 ] || fail "the reason not once on standard error"
    [ ! -e out.vol ] || fail "a volume file was written"
    ;;
replace)
    mkdir target
    echo old >target/real.vol
    chmod 600 target/real.vol
    ln -s target/real.vol out.vol
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "status $status"
    [ -L out.vol ] || fail "the link was replaced"
    [ "$(stat -c %s target/real.vol)" -eq $((4096 + 3 * 8 * 8 * 8)) ] || fail "the linked file does not hold the finest level"
    [ "$(stat -c %a target/real.vol)" = 600 ] || fail "the mode was not kept"
    [ "$(ls target)" = real.vol ] || fail "left behind: $(ls target)"
    # A dangling link is written through: the file it names is made.
    ln -s target/made.vol dangling.vol
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8 dangling.vol 1 1 1 >out.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "dangling: status $status"
    [ -L dangling.vol ] || fail "the dangling link was replaced"
    [ "$(stat -c %s target/made.vol)" -eq $((4096 + 3 * 8 * 8 * 8)) ] || fail "the linked file was not made whole"
    ;;
memory)
    "$mpirun" "${flags[@]}" -np 1 "$solidweave" "$ex" "$ey" "$ez" 200 out.vol 1 1 1 : \
        -np 1 prlimit --as=300000000 "$solidweave" "$ex" "$ey" "$ez" 200 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "status $status"
    [ "$(grep -c '^run refused: it needs about .* MiB of memory (exemplars 64x64, 64x64, 64x64, output side 200), more than the .* of the address-space limit' err.txt)" -eq 1 ] ||
        fail "no single refusal naming the address-space limit"
    ! grep -q 'searching' out.txt || fail "the run started"
    [ ! -e out.vol ] || fail "a volume file was written"
    ;;
fulldisk)
    mkdir disk
    mount -t tmpfs -o size=300k tmpfs disk 2>/dev/null || { echo "fulldisk: no tmpfs can be mounted here: skipped"; exit 77; }
    trap 'umount "$dir/disk"; rm -rf "$dir"' EXIT
    # The length a whole volume of the side in its header has.
    whole() {
        local side
        side=$(od -An -t d4 -j 268 -N 4 "$1")
        [ "$(stat -c %s "$1")" -eq $((4096 + 3 * side * side * side)) ]
    }
    "$mpirun" "${flags[@]}" -np 1 "$solidweave" --seed 1 "$ex" "$ey" "$ez" 32 disk/v.vol 1 0 0 >out.txt 2>err.txt </dev/null ||
        fail "the older volume was not made"
    for ranks in 3 4; do
        "$mpirun" "${flags[@]}" -np $ranks "$solidweave" --seed 2 "$ex" "$ey" "$ez" 48 disk/v.vol 1 1 1 >out.txt 2>err.txt </dev/null
        status=$?
        [ $status -eq 1 ] || fail "$ranks ranks: status $status"
        grep -q '^warning: could not write the volume file disk/v.vol: .*No space left on device' err.txt ||
            fail "$ranks ranks: no warning saying why"
        whole disk/v.vol || fail "$ranks ranks: the volume file is not whole"
        [ "$(ls -A disk)" = v.vol ] || fail "$ranks ranks: left beside it: $(ls -A disk)"
    done
    # Nearly full: not even the side-32 level fits beside the file there.
    head -c 150000 /dev/zero >disk/filler
    "$mpirun" "${flags[@]}" -np 3 "$solidweave" --seed 3 "$ex" "$ey" "$ez" 48 disk/v.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "nearly full: status $status"
    whole disk/v.vol || fail "nearly full: the volume file is not whole"
    [ "$(ls -A disk | tr '\n' ' ')" = "filler v.vol " ] || fail "nearly full: left beside it: $(ls -A disk)"
    ;;
temporaries)
    last=$(cat /proc/sys/kernel/ns_last_pid)
    for ((p = last; p < last + 300; ++p)); do echo "$p" >"out.vol.tmp$p"; done
    echo mine >.out.vol.tmpABCDEF
    "$mpirun" "${flags[@]}" -np 3 "$solidweave" "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "status $status"
    [ "$(ls out.vol.tmp* | wc -l)" -eq 300 ] || fail "a file named like a temporary was removed"
    for ((p = last; p < last + 300; ++p)); do [ "$(cat "out.vol.tmp$p")" = "$p" ] || fail "out.vol.tmp$p was changed"; done
    [ "$(cat .out.vol.tmpABCDEF)" = mine ] || fail "the dotted file was changed"
    [ "$(ls -A | grep -c -v -e '^out.vol.tmp' -e '^.out.vol.tmpABCDEF$' -e '^out.vol$' -e '^out.txt$' -e '^err.txt$')" -eq 0 ] ||
        fail "left behind: $(ls -A | grep -v '^out.vol.tmp')"
    rm out.vol.tmp*
    # Stops of rank 0 while the ranks write level 0 without pause.
    for trial in 1 2 3 4 5 6 7 8; do
        mkdir "stop$trial"
        "$mpirun" "${flags[@]}" -np 2 "$solidweave" "$ex" "$ey" "$ez" 8 "stop$trial/out.vol" 1000000 1 1 \
            >out.txt 2>err.txt </dev/null &
        job=$!
        rank0=
        # Rank 0, once the volume file is there.
        for ((wait = 0; wait < 200; ++wait)); do
            sleep 0.02
            [ -e "stop$trial/out.vol" ] || continue
            for p in $(pgrep -P $job); do
                tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -q -x OMPI_COMM_WORLD_RANK=0 && rank0=$p
            done
            [ -n "$rank0" ] && break
        done
        [ -n "$rank0" ] || { kill $job; fail "trial $trial: rank 0 never wrote"; }
        sleep "0.0$((RANDOM % 90 + 10))"
        kill -TERM "$rank0"
        { wait $job; } 2>/dev/null
        [ "$(ls -A "stop$trial")" = out.vol ] || [ -z "$(ls -A "stop$trial")" ] ||
            fail "trial $trial: left beside the output: $(ls -A "stop$trial")"
    done
    ;;
progress)
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" --help >out.txt </dev/null
    ! grep -q -- '--progress' out.txt || fail "the help offers --progress, which a distributed run refuses"
    "$mpirun" "${flags[@]}" -np 2 "$solidweave" --progress "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 1 ] || fail "--progress: status $status"
    [ "$(counterr '--progress is not available in a distributed run (mpirun); run solidweave as one process for it')" -eq 1 ] ||
        fail "--progress not refused once"
    [ ! -e out.vol ] || fail "a volume file was written"
    "$mpirun" "${flags[@]}" -np 1 "$solidweave" --progress --seed 5 "$ex" "$ey" "$ez" 8 out.vol 1 1 1 >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "one process --progress: status $status"
    [ -s out.vol ] || fail "one process --progress: no volume file"
    # mpirun hands the ranks' output over a terminal of its own: the line form.
    grep -q 'done in ' out.txt || fail "one process --progress: no total"
    ! grep -q 'searching\.\.\.' out.txt || fail "one process --progress: the steps' texts are shown"
    ;;
slab)
    prlimit --as=300000000 "$solidweave" "$ex" "$ey" "$ez" 120 whole.vol 1 1 1 >whole.txt 2>&1 </dev/null
    grep -q '^run refused: ' whole.txt || { cp whole.txt out.txt; fail "one process was not refused the whole cube"; }
    "$mpirun" "${flags[@]}" -np 4 prlimit --as=300000000 "$solidweave" "$ex" "$ey" "$ez" 120 out.vol 1 0 0 \
        >out.txt 2>err.txt </dev/null
    status=$?
    [ $status -eq 0 ] || fail "status $status"
    [ "$(stat -c %s out.vol)" -eq $((4096 + 3 * 120 * 120 * 120)) ] || fail "volume file of the wrong size"
    ;;
*)
    echo "unknown case $case_"
    exit 2
    ;;
esac
echo "$case_: as expected"
