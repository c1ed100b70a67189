#!/usr/bin/env bash
# Runs every fuzz target at the same time for a bounded time on a working
# copy of its seed corpus (new inputs go to BUILD_DIR/fuzz/work/, the seeds
# in fuzz/corpus/ stay as they are), then prints each target's figures and
# the distinct faults it found.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]   (default 30 s)
#
# The targets run in libFuzzer's fork mode and go on past a fault, because
# Debian's stb_image has known decoder faults that would otherwise end every
# exemplar run within seconds. Faults inside stb_image.h are listed; any
# other fault, or a broken promise of our own code, makes the script fail.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)

declare -A max_len=([exemplar]=8192 [volume_reader]=12288)
pids=()
names=()
for name in exemplar volume_reader; do
  target="$build/fuzz/${name}_fuzz"
  [ -x "$target" ] || { echo "missing $target: build with -DWEAVE_FUZZ=ON first" >&2; exit 1; }
  work="$build/fuzz/work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  "$target" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus/$name" \
    >"$work/log.txt" 2>&1 &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  work="$build/fuzz/work/$name"
  # In fork mode libFuzzer exits non-zero when it saved a failing input;
  # those are judged below. Without one, a non-zero exit is a broken run.
  code=0
  wait "${pids[$i]}" || code=$?
  echo "== $name (log $work/log.txt, inputs that failed in $work/artifacts/)"
  grep -E '^#[0-9]+: cov:' "$work/log.txt" | tail -1 || true
  if [ "$code" -ne 0 ] && [ -z "$(ls -A "$work/artifacts")" ]; then
    echo "   libFuzzer exited with status $code and saved no input"
    status=1
  fi
  # Undefined behaviour inside the decoder is reported without ending a run.
  grep -hoE '[^ ]*stb_image\.h:[0-9]+:[0-9]+: runtime error: .*' "$work/log.txt" | sort | uniq -c | sed 's/^/   reported, run went on: /' || true
  # Fork mode keeps the children's reports to itself: replay each saved
  # input once to learn where it fails.
  verdicts=$(for input in "$work"/artifacts/*; do
      [ -f "$input" ] || continue
      report=$("$build/fuzz/${name}_fuzz" "$input" 2>&1 || true)
      grep -m1 -E '^SUMMARY: |broken promise' <<<"$report" || echo "no fault on replay: $input"
    done | sed -E 's/ in [^ ]*$//')
  if [ -n "$verdicts" ]; then
    echo "$verdicts" | sort | uniq -c
    if echo "$verdicts" | grep -qv 'stb_image\.h'; then
      echo "   ^ a fault outside stb_image.h"
      status=1
    fi
  else
    echo "   no faults"
  fi
done
exit $status
