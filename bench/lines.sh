#!/bin/bash
# Distinct cache lines per coded byte, by table: builds a copy of a revision
# whose model and stream sources record the 64-byte line of every load, store
# and prefetch, runs Kelm and UnKelm of that copy on a file, and prints per
# program the distinct lines of each table (context records, suffix parents,
# trie nodes, trie edges, reference queue nodes, pool slots and free maps,
# then the history, the rest of the run object, the stack and the rest) from
# the entry of one byte's step to its exit, averaged over the steps. Loads and
# stores are counted apart from prefetches, and the prefetched lines are also
# split by the function that fetched them (context_prefetch_children: the
# next byte's records).
#
# Nothing of the product changes: the revision is exported with git archive
# into a temporary folder, built there without profile or whole-program
# optimisation (-O3, as the product's objects), and only its model/ and
# stream/ sources get the compiler's ThreadSanitizer instrumentation (a call
# before every load and store, after optimisation), its function
# instrumentation (to find the byte's step) and bench/lines_probe.h forced in
# with -include (a call at every prefetch). bench/lines_probe.cpp, linked in
# place of the sanitizer's runtime, counts. Lines a build without the
# instrumentation would not load (a value kept in a register across a call)
# do not arise: a line counts once per step however often it is read. The
# counter reads the run's fields by name (written for 4160aed and 26236f5):
# a table whose fields a revision drops counts zero, and one it renames or
# adds counts under the rest of the run or the heap until
# bench/lines_probe.cpp knows it. The stack row moves by a tenth of a line
# from run to run, with where the system places the stack.
#
# usage: bench/lines.sh [REV [FILE]]
#   REV (default HEAD) is any revision of this repository; FILE (default the
#   first MiB of ../shared/corpus/silesia/dickens). The round trip is checked
#   with cmp. GCC only. A 1 MiB file takes about a minute each way.
set -eu
rev=${1:-HEAD}
root=$(cd "$(dirname "$0")/.." && pwd)
probe_dir="$root/bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -ge 2 ]; then
  input=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
else
  dickens="$root/../shared/corpus/silesia/dickens"
  [ -f "$dickens" ] || { echo "lines: no FILE given and $dickens is absent" >&2; exit 1; }
  input="$work/dickens-1MiB"
  head -c 1048576 "$dickens" > "$input"
fi

src="$work/src"
mkdir "$src"
git -C "$root" archive "$rev" | tar -x -C "$src"
commit=$(git -C "$root" rev-parse --short "$rev")

# The compiler launcher: instruments the model and stream sources only, so
# that the programs' and the library interface's code is left as it is.
cat > "$work/cc.sh" <<EOF
#!/bin/sh
for arg in "\$@"; do
  case "\$arg" in
    "$src"/model/*.cpp|"$src"/stream/*.cpp)
      exec "\$@" -fsanitize=thread --param=tsan-instrument-func-entry-exit=0 -finstrument-functions -include "$probe_dir/lines_probe.h" ;;
  esac
done
exec "\$@"
EOF
chmod +x "$work/cc.sh"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
build="$work/build"
# The counter is built against the revision's own headers and sizes, and
# names the symbols of its functions as that revision mangles them.
if grep -q '^namespace kelm::inline internal {' "$src/model/run.h"; then
  namespaced=2 run_new_symbol=_ZN4kelm8internal7run_newEv
elif grep -q '^namespace kelm {' "$src/model/run.h"; then
  namespaced=1 run_new_symbol=_ZN4kelm7run_newEv
else
  namespaced=0 run_new_symbol=_Z7run_newv
fi
"${CXX:-g++}" -std=c++20 -O2 -c -I"$src" -DKELM_CONTEXT_CAPACITY=131072 -DKELM_CHUNK_BITS=16 \
  -DLINES_PROBE_NAMESPACED=$namespaced "$probe_dir/lines_probe.cpp" -o "$work/lines_probe.o"
# Not Release: that one turns on whole-program optimisation, which would
# inline the byte steps away and hide run_new from the linker's --wrap.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Probe -DCMAKE_CXX_FLAGS_PROBE="-O3 -DNDEBUG" \
  -DKELM_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER_LAUNCHER="$work/cc.sh" \
  -DCMAKE_EXE_LINKER_FLAGS_PROBE="$work/lines_probe.o -Wl,--wrap=$run_new_symbol" >/dev/null
cmake --build "$build" -j "$jobs" --target Kelm UnKelm >/dev/null

echo "## Distinct lines per byte, $commit, $(basename "$input") ($(wc -c < "$input") bytes)"
LINES_PROBE_REPORT="$work/report.md" "$build/Kelm" "$input" "$work/out.k" >/dev/null 2>&1
LINES_PROBE_REPORT="$work/report.md" "$build/UnKelm" "$work/out.k" "$work/out" >/dev/null 2>&1
cmp "$input" "$work/out" || { echo "lines: the round trip through the counting build failed" >&2; exit 1; }
cat "$work/report.md"
echo
echo "compressed: $(wc -c < "$work/out.k") bytes"
