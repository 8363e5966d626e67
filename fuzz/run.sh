#!/bin/sh
# Runs every fuzz target of a build folder for a number of seconds each:
#   fuzz/run.sh BUILD_DIR SECONDS [JOBS]
# JOBS targets run at the same time. Each target keeps its growing corpus in
# BUILD_DIR/corpus/<target> and writes crash inputs to BUILD_DIR/artifacts/;
# it starts from the generated seeds and the kept regressions, which mark
# the corners the fuzzers once found hard to reach. Fails when any target
# reports a crash, a leak, a timeout or a sanitizer error.
set -u
build=$1
seconds=$2
jobs=${3:-2}
regressions=$(cd "$(dirname "$0")" && pwd)/regressions
targets="fuzz_expand fuzz_roundtrip fuzz_expand_small fuzz_roundtrip_small fuzz_expand_framed fuzz_expand_framed_small fuzz_expand_push fuzz_expand_push_small fuzz_expand_blocks fuzz_expand_blocks_small"

mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"

run_one() {
  target=$1
  case $target in
    fuzz_expand*) seeds=$build/seeds/expand ;;
    *) seeds=$build/seeds/roundtrip ;;
  esac
  mkdir -p "$build/corpus/$target"
  # A run that outgrows -timeout counts as a hang.
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "$seeds" "$regressions" >"$build/logs/$target.log" 2>&1
  echo $? >"$build/logs/$target.status"
}

failed=0
set -- $targets
while [ $# -gt 0 ]; do
  batch=""
  n=0
  while [ $# -gt 0 ] && [ $n -lt "$jobs" ]; do
    run_one "$1" &
    batch="$batch $1"
    n=$((n + 1))
    shift
  done
  wait
  for target in $batch; do
    status=$(cat "$build/logs/$target.status")
    done_line=$(grep '^Done [0-9]* runs' "$build/logs/$target.log" | tail -n 1)
    echo "$target: ${done_line:-no final stats} (exit $status)"
    if [ "$status" != 0 ]; then
      failed=1
      echo "---- $build/logs/$target.log (last 40 lines)"
      tail -n 40 "$build/logs/$target.log"
      echo "----"
    fi
  done
done
if [ $failed != 0 ]; then
  echo "fuzzing found a fault: the inputs are in $build/artifacts/"
fi
exit $failed
