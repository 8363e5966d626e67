#!/bin/bash
# Small inputs, this build against an older revision: bench/small_runs.cpp
# linked against each one's library, the old and the new program in turn,
# ROUNDS times. Each process prints the median of CALLS calls per figure;
# the table gives, per figure, the median of those medians for each build,
# their range, and the ratio new / old (below 1 is faster).
#
# usage: bench/small_runs.sh BUILD_DIR [BASE_REV] [ROUNDS] [CALLS]
#   BUILD_DIR holds the new libkelm.a. BASE_REV (default 0d0e10a) is built
#   from this repository's history in a temporary folder as its make builds
#   it (with a run profile where it trains one), unless BASE_BUILD names a
#   folder that holds its libkelm.a already. ROUNDS defaults to 5, CALLS to
#   301. The text is the first 2000 bytes of
#   ../shared/corpus/canterbury/alice29.txt, or of generated text without it.
set -eu
build=$(cd "$1" && pwd)
base_rev=${2:-0d0e10a}
rounds=${3:-5}
calls=${4:-301}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}
. "$root/bench/base_build.sh"

[ -f "$build/libkelm.a" ] || { echo "small_runs: $build/libkelm.a is missing (run make first)" >&2; exit 1; }

if [ -n "${BASE_BUILD:-}" ]; then
  old_lib=$(cd "$BASE_BUILD" && pwd)/libkelm.a
  mkdir "$work/base"
  git -C "$root" archive "$base_rev" include | tar -x -C "$work/base"
else
  echo "Building $base_rev for comparison..." >&2
  base_build "$root" "$base_rev" "$work/base" kelm
  old_lib="$work/base/build/libkelm.a"
fi
[ -f "$old_lib" ] || { echo "small_runs: no libkelm.a for $base_rev" >&2; exit 1; }

# One program per library, from the same source with the same flags; each
# takes its own revision's header. The libraries may hold link-time
# optimised objects, which the compiler's driver links as such.
"$cxx" -std=c++20 -O2 -I"$work/base/include" -I"$root" "$root/bench/small_runs.cpp" "$old_lib" -o "$work/old" 2>"$work/old.log" ||
  { cat "$work/old.log" >&2; exit 1; }
"$cxx" -std=c++20 -O2 -I"$root/include" -I"$root" "$root/bench/small_runs.cpp" "$build/libkelm.a" -o "$work/new" 2>"$work/new.log" ||
  { cat "$work/new.log" >&2; exit 1; }

text="$root/../shared/corpus/canterbury/alice29.txt"
if [ ! -f "$text" ]; then
  echo "note: ../shared is absent; the text is generated" >&2
  awk 'BEGIN { srand(7); for (i = 0; i < 400; i++) printf "%s ", substr("the of and to in a is that was he for it with as his on be at by", int(rand() * 60) + 1, 4) }' > "$work/text"
  text="$work/text"
fi

for round in $(seq "$rounds"); do
  "$work/old" "$text" "$calls" > "$work/old.$round"
  "$work/new" "$text" "$calls" > "$work/new.$round"
done

echo "## Small inputs against $base_rev ($rounds rounds of old and new in turn, each the median of $calls calls, microseconds)"
echo
echo "| call and input | old | old range | new | new range | new / old |"
echo "|---|---|---|---|---|---|"
# Per figure: the median of the rounds' medians and their range.
summary() {  # file prefix -> "name median min max" per figure
  cat "$work/$1".* | awk '{ v[$1] = v[$1] " " $2 } END { for (k in v) print k, v[k] }' | while read -r name values; do
    printf '%s ' "$name"
    printf '%s\n' $values | sort -g | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m, a[1], a[NR] }'
  done
}
summary old > "$work/old.summary"
summary new > "$work/new.summary"
# In the order the program prints them.
cut -d' ' -f1 "$work/new.1" | while read -r name; do
  read -r _ om omin omax < <(grep "^$name " "$work/old.summary")
  read -r _ nm nmin nmax < <(grep "^$name " "$work/new.summary")
  awk -v n="$name" -v om="$om" -v omin="$omin" -v omax="$omax" -v nm="$nm" -v nmin="$nmin" -v nmax="$nmax" \
    'BEGIN { printf "| %s | %.1f | %.1f to %.1f | %.1f | %.1f to %.1f | %.3f |\n", n, om, omin, omax, nm, nmin, nmax, nm / om }'
done
