#!/bin/sh
# The blocks calls on all cores: wall time both ways on one input of
# BLOCKS_INPUT_MIB (256) MiB, the shared corpus tarred and repeated (built in
# a temporary folder, never kept), for each thread count, with the peak
# resident memory of each job; then the total size of the blocks against
# one stream for each block size on the Silesia files, the corpus tar, a
# generated text and the timed input. Each measurement is a process of its own.
# usage: bench/blocks.sh BUILD_DIR
#   BLOCKS_THREADS    thread counts timed (default "1 2 4 8 15")
#   BLOCKS_TIME_MIB   block sizes timed, in MiB (default "4 16")
#   BLOCKS_SIZE_MIB   block sizes of the size table (default "4 8 16 32")
#   BLOCKS_INPUT_MIB  size of the timed input (default 256)
set -eu
build=$1
bench=$build/bench/kelm_bench_blocks
gen=$build/kelm_gen
threads_list=${BLOCKS_THREADS:-"1 2 4 8 15"}
time_mib=${BLOCKS_TIME_MIB:-"4 16"}
size_mib=${BLOCKS_SIZE_MIB:-"4 8 16 32"}
input_mib=${BLOCKS_INPUT_MIB:-256}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../../shared/corpus
work=$(mktemp -d "${TMPDIR:-/tmp}/kelm_blocks.XXXXXX")
trap 'rm -rf "$work"' EXIT

tar cf "$work/corpus.tar" -C "$corpus" .
: > "$work/repeated"
while [ "$(wc -c < "$work/repeated")" -lt $((input_mib << 20)) ]; do cat "$work/corpus.tar" >> "$work/repeated"; done
head -c $((input_mib << 20)) "$work/repeated" > "$work/input"
rm "$work/repeated"
"$gen" text $((64 << 20)) 7 "$work/text"

echo "$(nproc) cores for this process; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
for block in $time_mib; do
  echo "$input_mib MiB (the corpus tarred and repeated), blocks of $block MiB, wall seconds of the call:"
  echo
  echo "| threads | compress s | MB/s | expand s | MB/s | speed-up c/e | size | peak RSS MiB c/e | per thread MiB c/e |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  first_c=""
  first_e=""
  for t in $threads_list; do
    set -- $("$bench" compress "$work/input" "$work/input.klm" "$block" "$t")
    c_s=$1 c_kb=$2 size=$3
    set -- $("$bench" expand "$work/input.klm" "$block" "$t" "$work/input")
    e_s=$1 e_kb=$2
    [ -n "$first_c" ] || { first_c=$c_s; first_e=$e_s; }
    awk -v t="$t" -v cs="$c_s" -v es="$e_s" -v fc="$first_c" -v fe="$first_e" -v size="$size" -v ck="$c_kb" \
        -v ek="$e_kb" -v n=$((input_mib << 20)) 'BEGIN {
      printf "| %d | %.2f | %.1f | %.2f | %.1f | %.2f / %.2f | %d | %.0f / %.0f | %.1f / %.1f |\n",
        t, cs, n / cs / 1e6, es, n / es / 1e6, fc / cs, fe / es, size, ck / 1024, ek / 1024, ck / 1024 / t, ek / 1024 / t }'
  done
  echo
done
echo "load average after the timing: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

echo "Total size against one framed stream (blocks coded on every core):"
echo
header="| input | bytes | one stream |"
rule="|---|---:|---:|"
for block in $size_mib; do header="$header $block MiB |"; rule="$rule---:|"; done
echo "$header"
echo "$rule"
for file in "$corpus"/silesia/* "$work/corpus.tar" "$work/text" "$work/input"; do
  case $file in
    "$work/input") name="the timed input ($input_mib MiB)" ;;
    "$work/corpus.tar") name="tar of the corpus" ;;
    "$work/text") name="generated text (64 MiB)" ;;
    *) name=$(basename "$file") ;;
  esac
  set -- $("$bench" sizes "$file" $size_mib)
  bytes=$1 one=$2
  shift 2
  row="| $name | $bytes | $one |"
  for total in "$@"; do row="$row $(awk -v a="$total" -v b="$one" 'BEGIN { printf "%.4f", a / b }') |"; done
  echo "$row"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
