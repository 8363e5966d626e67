#!/bin/bash
# Kelm against an earlier revision of itself, side by side: whole processes,
# the old and the new program in turn on the same file, the median wall time
# of each and their ratio (new / old; below 1 is faster), then the median of
# the ratios pair by pair. The machines this runs on are shared and noisy, so
# only runs taken in turn mean much, and the pairs' median most: a drift of
# the load between runs moves the two medians apart, but each pair alike.
# Then, for the new build alone:
#   - steady time: the time per MiB from 16 to 64 MiB of generated text
#     against that from 4 to 16 MiB, both after the table has filled (the
#     table recycles its records all the way: the time should stay linear);
#   - time per byte on files that are hard for the model (random letters from
#     ACGT with a long repeat, random bytes) or small enough for the start
#     of a run to weigh (two Canterbury texts of 100 to 300 KB) against the
#     whole Canterbury corpus.
# Every compressed file of the new build must equal the old one's.
#
# usage: bench/speedup.sh BUILD_DIR [BASE_REV] [RUNS]
#   BUILD_DIR holds the new Kelm, UnKelm and kelm_gen; BASE_REV (default
#   4160aed, where the second speed step started) is built from this
#   repository's history in a temporary folder as its make builds it (with a
#   run profile where it trains one); RUNS (default 5) per program.
#   LINEAR_RUNS (default 3) is the number of runs of each size in the steady
#   time rows, which take turns like the other comparisons.
#   Real text is the first 4 MiB of ../shared/corpus/silesia/dickens and the
#   Canterbury corpus is ../shared/corpus/canterbury; without ../shared those
#   rows are left out with a note.
set -eu
build=$(cd "$1" && pwd)
base_rev=${2:-4160aed}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
shared="$root/../shared/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in Kelm UnKelm kelm_gen; do
  [ -x "$build/$program" ] || { echo "speedup: $build/$program is missing (run make first)" >&2; exit 1; }
done

echo "Building $base_rev for comparison..." >&2
. "$root/bench/base_build.sh"
base_build "$root" "$base_rev" "$work/base" Kelm UnKelm
old="$work/base/build"

# Seconds a command takes, to the microsecond.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "speedup: $* failed" >&2; exit 1; }
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", a / b }'; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Old and new in turn, RUNS times each, after one run of each not counted.
side_by_side() {  # label old_cmd... -- new_cmd...
  local label=$1
  shift
  local old_cmd=() new_cmd=()
  while [ "$1" != "--" ]; do old_cmd+=("$1"); shift; done
  shift
  new_cmd=("$@")
  seconds "${old_cmd[@]}" >/dev/null
  seconds "${new_cmd[@]}" >/dev/null
  : > "$work/old.times"
  : > "$work/new.times"
  for _ in $(seq "$runs"); do
    seconds "${old_cmd[@]}" >> "$work/old.times"
    seconds "${new_cmd[@]}" >> "$work/new.times"
  done
  local o n p
  o=$(median < "$work/old.times")
  n=$(median < "$work/new.times")
  # Each new run against the old one just before it: a drift of the
  # machine's speed moves both alike, so this is the figure to judge by.
  p=$(paste "$work/old.times" "$work/new.times" | awk '{ printf "%.6f\n", $2 / $1 }' | median)
  printf '| %s | %.3f | %.3f | %.3f | %.3f |\n' "$label" "$o" "$n" "$(ratio "$n" "$o")" "$p"
}

mkdir "$work/in"
inputs=()
if [ -f "$shared/silesia/dickens" ]; then
  head -c 4194304 "$shared/silesia/dickens" > "$work/in/dickens-4MiB"
  inputs+=("$work/in/dickens-4MiB" "$shared/silesia/xml")
else
  echo "note: ../shared is absent; the real-text rows are left out" >&2
fi
"$build/kelm_gen" text 4194304 4 "$work/in/text-4MiB"
"$build/kelm_gen" random 1048576 1 "$work/in/random-1MiB"
inputs+=("$work/in/text-4MiB" "$work/in/random-1MiB")

echo "## Against $base_rev ($runs runs each, median wall seconds)"
echo
echo "| program and file | old | new | new / old | pairs' median new / old |"
echo "|---|---|---|---|---|"
for file in "${inputs[@]}"; do
  name=$(basename "$file")
  side_by_side "Kelm $name" "$old/Kelm" "$file" "$work/old.k" -- "$build/Kelm" "$file" "$work/new.k"
  cmp -s "$work/old.k" "$work/new.k" || { echo "speedup: the compressed $name differs from $base_rev's" >&2; exit 1; }
  side_by_side "UnKelm $name" "$old/UnKelm" "$work/old.k" "$work/old.out" -- "$build/UnKelm" "$work/new.k" "$work/new.out"
  cmp -s "$file" "$work/new.out" || { echo "speedup: $name did not come back" >&2; exit 1; }
done

# Time per MiB of uncompressed data of two runs taken in turn, RUNS times
# (after one of each not counted), so that both see the same machine: the
# median per MiB of the first, then of the second.
paired_per_mib() {  # size_a size_b program_a input_a output_a -- program_b input_b output_b
  local size_a=$1 size_b=$2
  shift 2
  local a=("$1" "$2" "$3") b=("$5" "$6" "$7")
  seconds "${a[@]}" >/dev/null
  seconds "${b[@]}" >/dev/null
  : > "$work/a.times"
  : > "$work/b.times"
  for _ in $(seq "$runs"); do
    seconds "${a[@]}" >> "$work/a.times"
    seconds "${b[@]}" >> "$work/b.times"
  done
  awk -v t="$(median < "$work/a.times")" -v n="$size_a" 'BEGIN { printf "%.6f ", t * 1048576 / n }'
  awk -v t="$(median < "$work/b.times")" -v n="$size_b" 'BEGIN { printf "%.6f\n", t * 1048576 / n }'
}

size_of() { wc -c < "$1"; }

# The pair of figures read back from paired_per_mib, whose runs happen in a
# subshell: an empty one means a run there failed.
require() { for value in "$@"; do [ -n "$value" ] || { echo "speedup: a timed run failed" >&2; exit 1; }; done; }

# Steady time: the first 4, 16 and 64 MiB of one generated text, each size
# in turn, LINEAR_RUNS times after one of each not counted. A run over a
# longer prefix does all that the shorter one does and then the rest, so the
# difference of the medians is the time of the bytes between: 4 to 16 MiB,
# once the table is full, against 16 to 64 MiB.
steady_per_mib() {  # program input_4 input_16 input_64 (outputs beside them)
  local program=$1
  shift
  local size
  for file in "$@"; do seconds "$program" "$file" "$file.out" >/dev/null; done
  for size in 4 16 64; do : > "$work/steady.$size"; done
  for _ in $(seq "${LINEAR_RUNS:-3}"); do
    seconds "$program" "$1" "$1.out" >> "$work/steady.4"
    seconds "$program" "$2" "$2.out" >> "$work/steady.16"
    seconds "$program" "$3" "$3.out" >> "$work/steady.64"
  done
  awk -v a="$(median < "$work/steady.4")" -v b="$(median < "$work/steady.16")" -v c="$(median < "$work/steady.64")" \
    'BEGIN { printf "%.6f %.6f\n", (b - a) / 12, (c - b) / 48 }'
}

echo
echo "## Steady time (new build, seconds per MiB of generated text; ${LINEAR_RUNS:-3} runs of each size in turn)"
echo
"$build/kelm_gen" text 67108864 4 "$work/in/text-64MiB"
head -c 4194304 "$work/in/text-64MiB" > "$work/in/s4"
head -c 16777216 "$work/in/text-64MiB" > "$work/in/s16"
cp "$work/in/text-64MiB" "$work/in/s64"
rm -f "$work/in/text-64MiB"
for size in 4 16 64; do "$build/Kelm" "$work/in/s$size" "$work/in/s$size.k" >/dev/null 2>&1; done
echo "| program | 4 to 16 MiB | 16 to 64 MiB | ratio |"
echo "|---|---|---|---|"
for program in Kelm UnKelm; do
  if [ $program = Kelm ]; then
    read -r early late < <(steady_per_mib "$build/Kelm" "$work/in/s4" "$work/in/s16" "$work/in/s64")
  else
    read -r early late < <(steady_per_mib "$build/UnKelm" "$work/in/s4.k" "$work/in/s16.k" "$work/in/s64.k")
  fi
  require "$early" "$late"
  printf '| %s | %.3f | %.3f | %.2f |\n' "$program" "$early" "$late" "$(ratio "$late" "$early")"
done
rm -f "$work"/in/s4* "$work"/in/s16* "$work"/in/s64*

echo
if [ -d "$shared/canterbury" ]; then
  echo "## Hard inputs against the Canterbury corpus (new build, time per byte as a multiple of Canterbury's; each file in turn with the corpus)"
  echo
  cat "$shared"/canterbury/* > "$work/in/canterbury-all"
  "$build/kelm_gen" acgt 2097152 1 "$work/in/acgt-2MiB"
  echo "| file | Kelm | UnKelm |"
  echo "|---|---|---|"
  cant=$work/in/canterbury-all
  cant_size=$(size_of "$cant")
  "$build/Kelm" "$cant" "$work/c.k" >/dev/null 2>&1
  # The two small text files, 100 to 300 KB, are where the start of a run
  # weighs most.
  for file in "$work/in/acgt-2MiB" "$work/in/random-1MiB" "$shared/canterbury/alice29.txt" "$shared/canterbury/asyoulik.txt"; do
    "$build/Kelm" "$file" "$work/h.k" >/dev/null 2>&1
    size=$(size_of "$file")
    read -r c cant_c < <(paired_per_mib "$size" "$cant_size" "$build/Kelm" "$file" "$work/h2.k" -- "$build/Kelm" "$cant" "$work/c2.k")
    read -r e cant_e < <(paired_per_mib "$size" "$cant_size" "$build/UnKelm" "$work/h.k" "$work/h.out" -- "$build/UnKelm" "$work/c.k" "$work/c.out")
    require "$c" "$cant_c" "$e" "$cant_e"
    printf '| %s | %.2f | %.2f |\n' "$(basename "$file")" "$(ratio "$c" "$cant_c")" "$(ratio "$e" "$cant_e")"
  done
else
  echo "note: ../shared is absent; the comparison with the Canterbury corpus is left out" >&2
fi
