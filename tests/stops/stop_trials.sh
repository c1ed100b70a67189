#!/usr/bin/env bash
# Stops both programs with SIGTERM, SIGINT and SIGHUP at many moments of
# runs that rewrite their output file without pause, at 2 and 4 threads,
# and counts the files left beside the output: a stop by any signal but
# SIGKILL must leave none (the output itself, when written, is whole).
#   stop_trials.sh SHEETWEAVE SOLIDWEAVE EXEMPLAR TRIALS_PER_CASE
# A signal that lands on another thread than the writing one in the moment
# between naming a temporary and renaming it left one behind in about 1
# trial in 40; four cases of 80 trials each would show that fault about
# eight times.
set -uo pipefail
sheetweave=$1 solidweave=$2 exemplar=$3 trials=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
signals=(TERM INT HUP)
strays=0 ended=0 runs=0
# Level 0 gets a million iterations: a write after each, a few
# microseconds of synthesis between writes.
for threads in 2 4; do
    for program in sheetweave solidweave; do
        for ((t = 0; t < trials; ++t)); do
            run="$dir/$program-$threads-$t"
            mkdir "$run"
            if [ $program = sheetweave ]; then
                env --default-signal=INT OMP_NUM_THREADS=$threads "$sheetweave" --seed $t "$exemplar" 16 16 "$run/out.png" 1000000 1 1 \
                    >/dev/null 2>&1 </dev/null &
            else
                env --default-signal=INT OMP_NUM_THREADS=$threads "$solidweave" --seed $t "$exemplar" "$exemplar" "$exemplar" 8 "$run/out.vol" \
                    1000000 1 1 >/dev/null 2>&1 </dev/null &
            fi
            pid=$! # (a background run would have SIGINT ignored without env's reset)
            # Until the program runs, $pid is a copy of this shell, which a
            # SIGINT would end by running this shell's exit trap (taking
            # $dir with it) on a machine too busy to start the program
            # within the sleep below: the signal is for the program alone.
            while [ "$(cat /proc/$pid/comm 2>/dev/null)" != $program ] && kill -0 $pid 2>/dev/null; do
                sleep 0.001
            done
            # Somewhere in the first 40 ms of writing (start-up takes a few).
            sleep "0.0$((10 + RANDOM % 40))"
            kill -s "${signals[t % 3]}" $pid
            { wait $pid; } 2>/dev/null # without the shell's note of how it ended
            status=$?
            runs=$((runs + 1))
            [ $status -gt 128 ] && ended=$((ended + 1))
            left=$(find "$run" -mindepth 1 ! -name 'out.png' ! -name 'out.vol' | wc -l)
            if [ "$left" -ne 0 ]; then
                strays=$((strays + 1))
                echo "$program, $threads threads, SIG${signals[t % 3]}: left $(ls -A "$run" | tr '\n' ' ')"
            fi
            rm -rf "$run"
        done
    done
done
echo "$runs stops, $ended ended by their signal, $strays left a stray file"
[ $ended -eq $runs ] || { echo "a run did not end by its signal"; exit 1; }
[ $strays -eq 0 ]
