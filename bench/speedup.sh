#!/bin/bash
# Kelm against an earlier revision of itself, side by side: whole processes,
# the old and the new program in turn on the same file, the median wall time
# of each and their ratio (new / old; below 1 is faster). The machines this
# runs on are shared and noisy, so only the ratio of runs taken in turn means
# much. Then, for the new build alone:
#   - time per MiB on 64 MiB of generated text against its first 4 MiB (the
#     table recycles its records all the way: the time should stay linear);
#   - time per byte on files that are hard for the model (random letters from
#     ACGT with a long repeat, random bytes) against the Canterbury corpus.
# Every compressed file of the new build must equal the old one's.
#
# usage: bench/speedup.sh BUILD_DIR [BASE_REV] [RUNS]
#   BUILD_DIR holds the new Kelm, UnKelm and kelm_gen; BASE_REV (default
#   b0e39b2, the revision the speed work started from) is built from this
#   repository's history in a temporary folder; RUNS (default 5) per program.
#   LINEAR_RUNS (default 3) is the number of runs of each size in the linear
#   time rows, which take turns like the other comparisons.
#   Real text is the first 4 MiB of ../shared/corpus/silesia/dickens and the
#   Canterbury corpus is ../shared/corpus/canterbury; without ../shared those
#   rows are left out with a note.
set -eu
build=$(cd "$1" && pwd)
base_rev=${2:-b0e39b2}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
shared="$root/../shared/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in Kelm UnKelm kelm_gen; do
  [ -x "$build/$program" ] || { echo "speedup: $build/$program is missing (run make first)" >&2; exit 1; }
done

echo "Building $base_rev for comparison..." >&2
mkdir "$work/base"
git -C "$root" archive "$base_rev" | tar -x -C "$work/base"
cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/base/build" -j "$(nproc 2>/dev/null || echo 2)" --target Kelm UnKelm >/dev/null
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
  local o n
  o=$(median < "$work/old.times")
  n=$(median < "$work/new.times")
  printf '| %s | %.3f | %.3f | %.3f |\n' "$label" "$o" "$n" "$(ratio "$n" "$o")"
}

mkdir "$work/in"
inputs=()
if [ -f "$shared/silesia/dickens" ]; then
  head -c 4194304 "$shared/silesia/dickens" > "$work/in/dickens-4MiB"
  inputs+=("$work/in/dickens-4MiB")
else
  echo "note: ../shared is absent; the real-text rows are left out" >&2
fi
"$build/kelm_gen" text 4194304 4 "$work/in/text-4MiB"
"$build/kelm_gen" random 1048576 1 "$work/in/random-1MiB"
inputs+=("$work/in/text-4MiB" "$work/in/random-1MiB")

echo "## Against $base_rev ($runs runs each, median wall seconds)"
echo
echo "| program and file | old | new | new / old |"
echo "|---|---|---|---|"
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

echo
echo "## Linear time (new build, seconds per MiB; ${LINEAR_RUNS:-3} runs of each size in turn)"
echo
"$build/kelm_gen" text 67108864 4 "$work/in/text-64MiB"
"$build/Kelm" "$work/in/text-4MiB" "$work/t4.k" >/dev/null 2>&1
"$build/Kelm" "$work/in/text-64MiB" "$work/t64.k" >/dev/null 2>&1
small_size=$(size_of "$work/in/text-4MiB")
large_size=$(size_of "$work/in/text-64MiB")
echo "| program | first 4 MiB | 64 MiB | ratio |"
echo "|---|---|---|---|"
for program in Kelm UnKelm; do
  if [ $program = Kelm ]; then
    read -r small large < <(runs=${LINEAR_RUNS:-3} paired_per_mib "$small_size" "$large_size" \
      "$build/Kelm" "$work/in/text-4MiB" "$work/t4.k" -- "$build/Kelm" "$work/in/text-64MiB" "$work/t64.k")
  else
    read -r small large < <(runs=${LINEAR_RUNS:-3} paired_per_mib "$small_size" "$large_size" \
      "$build/UnKelm" "$work/t4.k" "$work/t4.out" -- "$build/UnKelm" "$work/t64.k" "$work/t64.out")
  fi
  require "$small" "$large"
  printf '| %s | %.3f | %.3f | %.2f |\n' "$program" "$small" "$large" "$(ratio "$large" "$small")"
done
rm -f "$work/in/text-64MiB" "$work/t64.k" "$work/t64.out"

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
  for file in "$work/in/acgt-2MiB" "$work/in/random-1MiB"; do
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
