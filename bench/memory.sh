#!/bin/sh
# Peak resident memory of both programs on generated text of growing size:
# the model is bounded, so the peak should hardly grow with the input.
# usage: bench/memory.sh BUILD_DIR [SIZES_IN_MB...]
set -eu
build=$1
shift
[ $# -gt 0 ] || set -- 4 64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%8s %12s %14s %14s %10s %10s\n' "input MB" "compressed" "Kelm peak KB" "UnKelm peak KB" "Kelm s" "UnKelm s"
for mb in "$@"; do
  "$build/kelm_gen" text $((mb * 1048576)) "$mb" "$work/in"
  /usr/bin/time -f '%M %e' -o "$work/kelm.time" "$build/Kelm" "$work/in" "$work/in.k" >/dev/null 2>&1
  /usr/bin/time -f '%M %e' -o "$work/unkelm.time" "$build/UnKelm" "$work/in.k" "$work/out" >/dev/null 2>&1
  cmp -s "$work/in" "$work/out" || { echo "round trip failed at $mb MB" >&2; exit 1; }
  read -r kelm_kb kelm_s < "$work/kelm.time"
  read -r unkelm_kb unkelm_s < "$work/unkelm.time"
  printf '%8s %12s %14s %14s %10s %10s\n' "$mb" "$(wc -c < "$work/in.k")" "$kelm_kb" "$unkelm_kb" "$kelm_s" "$unkelm_s"
done
