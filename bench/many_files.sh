#!/bin/sh
# Many files with klm: the 11 Canterbury files and the three Silesia files
# compressed by `klm -T 1` and by `klm -T 0` (one file per core at a time),
# whole processes in turn, RUNS times each; the outputs of the two must be
# the same bytes. Then the cost of the trailer's checksum: `klm` against
# `klm --no-check` on the same files, one at a time, compressing and
# restoring. Prints markdown tables of the minimum and median wall times.
# usage: sh bench/many_files.sh <build folder> [runs]
set -eu

if [ $# -lt 1 ]; then
  echo "usage: sh bench/many_files.sh <build folder> [runs]" >&2
  exit 2
fi
klm=$(cd "$1" && pwd)/klm
runs=${2:-5}
shared=$(cd "$(dirname "$0")/../../shared" 2>/dev/null && pwd) || shared=""
if [ ! -x "$klm" ]; then
  echo "many_files: $klm is missing; build first (make)" >&2
  exit 1
fi
if [ -z "$shared" ] || [ ! -d "$shared/corpus/canterbury" ] || [ ! -d "$shared/corpus/silesia" ]; then
  echo "many_files: the shared corpus (../shared/corpus) is not here" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-many.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
cp "$shared"/corpus/canterbury/* "$shared"/corpus/silesia/* "$work/files/"
cd "$work/files"
set -- $(ls)
count=$#
bytes=$(cat "$@" | wc -c)

now() { date +%s.%N; }

# Wall seconds of one run of the command given.
timed() {
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

# Minimum and median of the numbers on standard input.
summary() {
  sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                     printf "%.3f | %.3f", v[1], m }'
}

: >"$work/t1"
: >"$work/t0"
for i in $(seq "$runs"); do
  timed "$klm" -f -q -T 1 "$@" >>"$work/t1"
  mkdir -p "$work/one" && for f in "$@"; do mv "$f.klm" "$work/one/"; done
  timed "$klm" -f -q -T 0 "$@" >>"$work/t0"
  for f in "$@"; do
    cmp -s "$f.klm" "$work/one/$f.klm" || { echo "many_files: $f.klm differs between -T 1 and -T 0" >&2; exit 1; }
  done
done
one=$(summary <"$work/t1")
all=$(summary <"$work/t0")
median1=$(echo "$one" | sed 's/.*| //')
median0=$(echo "$all" | sed 's/.*| //')

echo "Many files: $count files, $bytes bytes, $(nproc) cores, $runs runs each, same bytes from both"
echo
echo "| command | min s | median s |"
echo "|---|---|---|"
echo "| klm -T 1 | $one |"
echo "| klm -T 0 | $all |"
echo
echo "median -T 0 / -T 1: $(awk -v a="$median0" -v b="$median1" 'BEGIN { printf "%.3f", a / b }')"

# The checksum's cost: with and without the trailer, one file at a time.
: >"$work/c"
: >"$work/n"
: >"$work/dc"
: >"$work/dn"
for i in $(seq "$runs"); do
  timed "$klm" -f -q -T 1 "$@" >>"$work/c"
  timed "$klm" -f -q -T 1 --no-check "$@" >>"$work/n"
  for f in "$@"; do "$klm" -f -q "$f"; done
  timed "$klm" -f -q -T 1 -t $(for f in "$@"; do echo "$f.klm"; done) >>"$work/dc"
  for f in "$@"; do "$klm" -f -q --no-check -o "$f.kelm" "$f"; done
  timed "$klm" -f -q -T 1 --no-check -dc $(for f in "$@"; do echo "$f.kelm"; done) >>"$work/dn"
done
echo
echo "Checksum cost, one file at a time:"
echo
echo "| run | min s | median s |"
echo "|---|---|---|"
echo "| klm (trailer) | $(summary <"$work/c") |"
echo "| klm --no-check | $(summary <"$work/n") |"
echo "| klm -t (checks the trailer) | $(summary <"$work/dc") |"
echo "| klm -dc of plain streams (nothing checked) | $(summary <"$work/dn") |"
