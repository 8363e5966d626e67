#!/bin/sh
# Peak resident memory of both programs, on inputs where the model is what
# bounds it: generated text of growing size; inputs that make few new
# contexts, a few unique bytes in every period and then a run of zeros or the
# same text (each period's contexts used to keep the period's history); a tar
# of the system's headers and sources, built here, never kept; the shared
# corpus when there is one.
# usage: bench/memory.sh BUILD_DIR [TEXT_SIZES_IN_MB...]
#   MEMORY_PINNING_MB  size of each pinning input (default 128; 1024 to check the largest)
#   MEMORY_TAR_MB      size of the tar, its first bytes (default 160; 0 leaves it out)
#   MEMORY_CORPUS      0 leaves the shared corpus out
set -eu
build=$1
shift
[ $# -gt 0 ] || set -- 4 64
pinning_mb=${MEMORY_PINNING_MB:-128}
tar_mb=${MEMORY_TAR_MB:-160}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../../shared/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-28s %11s %11s %13s %13s %8s %8s\n' "input" "bytes" "compressed" "Kelm peak KB" "UnKelm peak KB" "Kelm s" "UnKelm s"
measure() {  # name path
  /usr/bin/time -f '%M %e' -o "$work/kelm.time" "$build/Kelm" "$2" "$work/in.k" >/dev/null 2>&1
  /usr/bin/time -f '%M %e' -o "$work/unkelm.time" "$build/UnKelm" "$work/in.k" "$work/out" >/dev/null 2>&1
  cmp -s "$2" "$work/out" || { echo "round trip failed on $1" >&2; exit 1; }
  read -r kelm_kb kelm_s < "$work/kelm.time"
  read -r unkelm_kb unkelm_s < "$work/unkelm.time"
  printf '%-28s %11s %11s %13s %13s %8s %8s\n' "$1" "$(wc -c < "$2")" "$(wc -c < "$work/in.k")" "$kelm_kb" "$unkelm_kb" \
    "$kelm_s" "$unkelm_s"
  rm -f "$work/in.k" "$work/out"
}

for mb in "$@"; do
  "$build/kelm_gen" text $((mb * 1048576)) "$mb" "$work/in"
  measure "text $mb MB" "$work/in"
done

# kind period unique: at the chunk size, at periods that cross chunks in
# other places, and at a period of several chunks.
pinning_bytes=$((pinning_mb * 1048576))
for input in "run 65536 24" "repeat 65536 24" "run 65537 3" "run 100000 8" "repeat 40000 16" "run 262144 64"; do
  set -- $input
  "$build/kelm_gen" "$1" "$pinning_bytes" 7 "$work/in" "$2" "$3"
  measure "$1 $2/$3 ${pinning_mb} MB" "$work/in"
done

if [ "$tar_mb" -gt 0 ]; then
  # Headers, then Python and Perl sources, in name order: the same tar on a
  # machine with the same packages.
  set --
  for dir in /usr/include /usr/lib/python3 /usr/lib/python3.* /usr/share/perl /usr/share/perl5 /usr/src; do
    [ -d "$dir" ] && set -- "$@" "$dir"
  done
  tar --sort=name -cf - "$@" 2>/dev/null | head -c $((tar_mb * 1048576)) > "$work/in" || true
  size=$(wc -c < "$work/in")
  [ "$size" -ge $((tar_mb * 1048576)) ] || echo "note: the system's sources make only $size bytes of tar" >&2
  measure "tar of sources $((size / 1048576)) MB" "$work/in"
fi

if [ "${MEMORY_CORPUS:-1}" != 0 ] && [ -d "$corpus" ]; then
  for file in "$corpus"/*/*; do
    measure "$(basename "$file")" "$file"
  done
fi
