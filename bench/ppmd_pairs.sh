#!/usr/bin/env bash
# Kelm and UnKelm against 7-Zip's PPMd order 6 on one thread, file by file:
# whole processes in pairs, ours and the peer's in turn (the first of each
# pair alternating), the median of the pairs' ratios ours / peer's, both
# ways. Inputs: the first 4 MiB of dickens and xml from ../shared, and 4 MiB
# of generated text (a bible-sized text of our own).
# usage: bench/ppmd_pairs.sh BUILD_DIR [PAIRS]      (BUILD_DIR holds Kelm, UnKelm, kelm_gen)
set -euo pipefail
build=$(cd "${1:?usage: ppmd_pairs.sh BUILD_DIR [PAIRS]}" && pwd)
pairs=${2:-11}
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/../../shared/corpus/silesia"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/ensure_command.sh"
ensure_name=ppmd_pairs
ensure_log="$work/apt.log"
ensure_command 7zz 7zip || { echo "ppmd_pairs: skipped: no 7zz (Debian's 7zip package)"; exit 0; }
inputs=()
for name in dickens xml; do
  if [ -f "$corpus/$name" ]; then head -c 4194304 "$corpus/$name" >"$work/$name-4MiB"; inputs+=("$name-4MiB"); fi
done
"$build/kelm_gen" text 4194304 4 "$work/text-4MiB"
inputs+=(text-4MiB)

nanoseconds() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $((t1 - t0)); }
ours_c() { "$build/Kelm" "$work/$1" "$work/$1.k"; }
ours_e() { "$build/UnKelm" "$work/$1.k" "$work/$1.back"; }
peer_c() { rm -f "$work/$1.7z"; 7zz a -t7z -m0=PPMd:o=6 -mmt=1 -bd -bso0 -bsp0 "$work/$1.7z" "$work/$1"; }
peer_e() { 7zz e -so -bd -bsp0 "$work/$1.7z" >"$work/$1.peer"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| input | bytes | Kelm / PPMd compressing | UnKelm / PPMd expanding | Kelm size | PPMd size |"
echo "|---|---:|---:|---:|---:|---:|"
for in in "${inputs[@]}"; do
  { ours_c "$in"; peer_c "$in"; ours_e "$in"; peer_e "$in"; } >/dev/null 2>&1   # warm-up, and the files the expanders read
  cmp -s "$work/$in" "$work/$in.back" && cmp -s "$work/$in" "$work/$in.peer" || { echo "ppmd_pairs: $in did not restore" >&2; exit 1; }
  for way in c e; do
    : >"$work/ratios"
    for ((i = 0; i < pairs; i++)); do
      if ((i % 2 == 0)); then a=$(nanoseconds ours_$way "$in"); b=$(nanoseconds peer_$way "$in")
      else b=$(nanoseconds peer_$way "$in"); a=$(nanoseconds ours_$way "$in"); fi
      awk -v a="$a" -v b="$b" 'BEGIN {print a / b}' >>"$work/ratios"
    done
    printf -v "r_$way" '%.2f' "$(median <"$work/ratios")"
  done
  echo "| $in | $(stat -c %s "$work/$in") | $r_c | $r_e | $(stat -c %s "$work/$in.k") | $(stat -c %s "$work/$in.7z") |"
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); $pairs pairs each, $(date '+%Y-%m-%d %H:%M')"
