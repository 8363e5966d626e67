#!/usr/bin/env bash
# Kelm and UnKelm next to other compressors, every tool run as a whole process
# on the same files: bits per byte over all files, compress and expand MB/s
# (input MB over the summed wall time of the processes) and peak resident
# memory (the largest of the runs). Every restored file is compared byte for
# byte with its input; a difference fails the run.
#
# usage: bash bench/peers.sh BUILD_DIR [RESULTS_DIR]
#   BUILD_DIR holds Kelm, UnKelm and kelm_gen; RESULTS_DIR (default
#   bench/results) receives peers.md and, when gnuplot is there, peers.png.
# environment:
#   KELM_SHARED_DIR    corpus location (default: ../shared beside the tree)
#   PEERS_GEN_MB       MiB of generated text (default 4; 0 leaves it out)
#   PEERS_NO_INSTALL=1 never call apt-get; missing tools are skipped
set -euo pipefail
export LC_ALL=C

die() {
  echo "peers: error: $*" >&2
  exit 1
}
notes=()
note() {
  echo "peers: $*" >&2
  notes+=("$*")
}

[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: bash bench/peers.sh BUILD_DIR [RESULTS_DIR]"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || die "build folder $1 not found; build first (make)"
results=${2:-$root/bench/results}
shared=${KELM_SHARED_DIR:-$root/../shared}
gen_mb=${PEERS_GEN_MB:-4}
case $gen_mb in '' | *[!0-9]*) die "PEERS_GEN_MB must be a whole number of MiB, not '$gen_mb'" ;; esac
for program in Kelm UnKelm kelm_gen; do
  [ -x "$build/$program" ] || die "$build/$program is missing; build first (make)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-peers.XXXXXX") || die "cannot create a temporary folder"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- tools --------------------------------------------------------------------

ensure_name=peers
ensure_log="$work/apt.log"
ensure_no_install=${PEERS_NO_INSTALL:-}
. "$root/bench/ensure_command.sh"

[ -x /usr/bin/time ] || ensure_command /usr/bin/time time || die "GNU time (/usr/bin/time, Debian package time) is needed"
command -v cmp >/dev/null 2>&1 || die "cmp (diffutils) is needed"

# Every tool: its label, the command it needs, the Debian package holding it,
# the extension of its compressed file, and a compress_X and expand_X function
# that read $1 and write $2 in one process of the tool.
all_tools=(kelm gzip bzip2 xz zstd brotli ppmd)
declare -A label command package ext
label=([kelm]="Kelm" [gzip]="gzip -9" [bzip2]="bzip2 -9" [xz]="xz -9e" [zstd]="zstd -19"
  [brotli]="brotli -q 11" [ppmd]="7zz PPMd o6")
command=([kelm]="$build/Kelm" [gzip]=gzip [bzip2]=bzip2 [xz]=xz [zstd]=zstd [brotli]=brotli [ppmd]=7zz)
package=([gzip]=gzip [bzip2]=bzip2 [xz]=xz-utils [zstd]=zstd [brotli]=brotli [ppmd]=7zip)
ext=([kelm]=kelm [gzip]=gz [bzip2]=bz2 [xz]=xz [zstd]=zst [brotli]=br [ppmd]=7z)

# GNU time keeps the peak resident set size of the one process it runs;
# its "exited with non-zero status" line, if any, comes before the figure.
measured() { /usr/bin/time -f '%M' -o "$work/rss" "$@" 2>>"$work/err"; }

compress_kelm() { measured "$build/Kelm" "$1" "$2" >/dev/null; }
expand_kelm() { measured "$build/UnKelm" "$1" "$2" >/dev/null; }
compress_gzip() { measured gzip -9 -c "$1" >"$2"; }
expand_gzip() { measured gzip -d -c "$1" >"$2"; }
compress_bzip2() { measured bzip2 -9 -c "$1" >"$2"; }
expand_bzip2() { measured bzip2 -d -c "$1" >"$2"; }
# xz and zstd pinned to one thread, as every other tool here runs.
compress_xz() { measured xz -9e -T1 -c "$1" >"$2"; }
expand_xz() { measured xz -d -T1 -c "$1" >"$2"; }
compress_zstd() { measured zstd -19 -T1 -q -c "$1" >"$2"; }
expand_zstd() { measured zstd -d -q -c "$1" >"$2"; }
compress_brotli() { measured brotli -q 11 -c "$1" >"$2"; }
expand_brotli() { measured brotli -d -c "$1" >"$2"; }
# 7zz adds to an existing archive, so the old one goes first.
compress_ppmd() { rm -f "$2" && measured 7zz a -t7z -m0=PPMd:o=6 -bd -bso0 -bsp0 "$2" "$1"; }
expand_ppmd() { measured 7zz e -so -bd -bsp0 "$1" >"$2"; }

tools=()
for tool in "${all_tools[@]}"; do
  if [ "$tool" = kelm ] || ensure_command "${command[$tool]}" "${package[$tool]}"; then
    tools+=("$tool")
  else
    note "skipped ${label[$tool]}: ${command[$tool]} not found (Debian package ${package[$tool]})"
  fi
done
plot=1
ensure_command gnuplot gnuplot-nox || {
  plot=
  note "no plot: gnuplot not found (Debian package gnuplot-nox)"
}

# --- input files ----------------------------------------------------------------

files=()
declare -A set_of
sets=()
add_set() { # name folder description
  local name=$1 folder=$2 count=0 file
  if [ ! -d "$folder" ]; then
    note "skipped $3: $folder not found"
    return
  fi
  for file in "$folder"/*; do
    [ -f "$file" ] || continue
    files+=("$file")
    set_of[$file]=$name
    count=$((count + 1))
  done
  [ $count -gt 0 ] || {
    note "skipped $3: no files in $folder"
    return
  }
  sets+=("$name")
}
add_set Canterbury "$shared/corpus/canterbury" "the Canterbury files"
add_set Silesia "$shared/corpus/silesia" "the Silesia files"
if [ "$gen_mb" -gt 0 ]; then
  mkdir "$work/text"
  text="$work/text/text-${gen_mb}MiB"
  "$build/kelm_gen" text $((gen_mb * 1048576)) 1 "$text" || die "kelm_gen could not write $text"
  files+=("$text")
  set_of[$text]=text
  sets+=(text)
fi
[ ${#files[@]} -gt 0 ] || die "no input files (no corpus and PEERS_GEN_MB=0)"
cat "${files[@]}" >/dev/null # the first tool should not pay for the disk

# --- runs -----------------------------------------------------------------------

# Files shorter than this are run 3 times per direction and their median wall
# time counted: one run of a short file is mostly process start-up and noise.
small=1000000

max() { if [ "$1" -gt "$2" ]; then echo "$1"; else echo "$2"; fi; }

# One run of direction $1 (compress|expand) of tool $2 from $3 to $4: sets
# run_us (wall time, microseconds) and run_kb (peak RSS, KiB).
run_once() {
  local start end
  : >"$work/err"
  start=${EPOCHREALTIME/./}
  if ! "$1_$2" "$3" "$4"; then
    cat "$work/err" >&2
    die "${label[$2]} failed to $1 $3"
  fi
  end=${EPOCHREALTIME/./}
  run_us=$((end - start))
  run_kb=$(tail -n 1 "$work/rss")
}

# Median wall time (run_us) and largest peak (run_kb) of $1 runs of
# direction $2 of tool $3 from $4 to $5; an expansion must give back $6.
run_median() {
  local runs=$1 i times=() peak=0
  for ((i = 0; i < runs; i++)); do
    run_once "$2" "$3" "$4" "$5"
    times+=("$run_us")
    peak=$(max "$peak" "$run_kb")
    if [ "$2" = expand ] && ! cmp -s "$6" "$5"; then
      die "${label[$3]} restored $6 with different bytes"
    fi
  done
  run_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  run_kb=$peak
}

declare -A in_bytes out_bytes c_us d_us c_kb d_kb
for tool in "${tools[@]}"; do
  echo "peers: ${label[$tool]} ..." >&2
  in_bytes[$tool]=0 out_bytes[$tool]=0 c_us[$tool]=0 d_us[$tool]=0 c_kb[$tool]=0 d_kb[$tool]=0
  for name in "${sets[@]}"; do in_bytes[$tool,$name]=0 out_bytes[$tool,$name]=0; done
  packed="$work/packed.${ext[$tool]}"
  for file in "${files[@]}"; do
    size=$(wc -c <"$file")
    runs=1
    [ "$size" -lt $small ] && runs=3
    run_median $runs compress "$tool" "$file" "$packed"
    c_us[$tool]=$((c_us[$tool] + run_us))
    c_kb[$tool]=$(max "${c_kb[$tool]}" "$run_kb")
    run_median $runs expand "$tool" "$packed" "$work/restored" "$file"
    d_us[$tool]=$((d_us[$tool] + run_us))
    d_kb[$tool]=$(max "${d_kb[$tool]}" "$run_kb")
    packed_size=$(wc -c <"$packed")
    name=${set_of[$file]}
    in_bytes[$tool]=$((in_bytes[$tool] + size))
    out_bytes[$tool]=$((out_bytes[$tool] + packed_size))
    in_bytes[$tool,$name]=$((in_bytes[$tool,$name] + size))
    out_bytes[$tool,$name]=$((out_bytes[$tool,$name] + packed_size))
  done
  rm -f "$packed" "$work/restored"
done

# --- report ---------------------------------------------------------------------

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
cores=$(nproc 2>/dev/null || echo "?")
day=$(date +%Y-%m-%d)
version_of() { # tool
  if [ "$1" = kelm ]; then
    "$build/Kelm" 2>&1 >/dev/null </dev/null | sed -n '1s/^Kelm version //p'
  elif command -v dpkg-query >/dev/null 2>&1; then
    dpkg-query -W -f '${Version}' "${package[$1]}" 2>/dev/null || true
  fi
}
describe_sets() {
  local name count parts=()
  for name in "${sets[@]}"; do
    count=0
    for file in "${files[@]}"; do [ "${set_of[$file]}" = "$name" ] && count=$((count + 1)); done
    case $name in
      text) parts+=("generated text (${gen_mb} MiB, kelm_gen seed 1)") ;;
      *) parts+=("$name ($count files)") ;;
    esac
  done
  local joined=${parts[0]}
  for ((count = 1; count < ${#parts[@]}; count++)); do joined+=", ${parts[$count]}"; done
  echo "$joined"
}
total_in=${in_bytes[kelm]}

{
  echo "# Kelm next to other compressors"
  echo
  echo "${cpu:-unknown CPU}, $cores cores, $day. Files: $(describe_sets); $total_in bytes in ${#files[@]} files."
  echo "Each tool runs as one process per file and direction; files under 1 MB take the median of 3 runs."
  echo "Bits per byte: compressed bits over input bytes, all files. MB/s: input MB (10^6 bytes) over the summed"
  echo "wall time of the processes. Peak RSS: the largest of the runs. Every restored file matched its input."
  echo
  echo "| Tool | Version | Compressed bytes | Bits per byte | Compress MB/s | Expand MB/s | Compress peak RSS MiB | Expand peak RSS MiB |"
  echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
  for tool in "${tools[@]}"; do
    awk -v l="${label[$tool]}" -v v="$(version_of "$tool")" -v i="${in_bytes[$tool]}" -v o="${out_bytes[$tool]}" \
      -v c="${c_us[$tool]}" -v d="${d_us[$tool]}" -v ck="${c_kb[$tool]}" -v dk="${d_kb[$tool]}" 'BEGIN {
        printf "| %s | %s | %d | %.3f | %.2f | %.2f | %.1f | %.1f |\n", l, v, o, 8 * o / i, i / c, i / d, ck / 1024, dk / 1024
      }'
  done
  if [ ${#sets[@]} -gt 1 ]; then
    echo
    echo "Bits per byte by file set:"
    echo
    printf '| Tool |'
    for name in "${sets[@]}"; do printf ' %s |' "$name"; done
    printf '\n| --- |'
    for name in "${sets[@]}"; do printf ' ---: |'; done
    printf '\n'
    for tool in "${tools[@]}"; do
      printf '| %s |' "${label[$tool]}"
      for name in "${sets[@]}"; do
        awk -v i="${in_bytes[$tool,$name]}" -v o="${out_bytes[$tool,$name]}" 'BEGIN { printf " %.3f |", 8 * o / i }'
      done
      printf '\n'
    done
  fi
  if [ ${#notes[@]} -gt 0 ]; then
    echo
    for line in "${notes[@]}"; do echo "- $line"; done
  fi
} >"$work/peers.md"

if [ -n "$plot" ]; then
  # One point per tool and direction: x is MB/s, y bits per byte.
  for direction in c d; do
    for tool in "${tools[@]}"; do
      if [ $direction = c ]; then us=${c_us[$tool]}; else us=${d_us[$tool]}; fi
      awk -v l="${label[$tool]}" -v i="${in_bytes[$tool]}" -v o="${out_bytes[$tool]}" -v t="$us" \
        'BEGIN { printf "\"%s\" %.4f %.4f\n", l, i / t, 8 * o / i }'
    done
    printf '\n\n'
  done >"$work/points.dat"
  terminal="pngcairo size 1100,700 font 'sans,11'"
  gnuplot -e 'set terminal' 2>&1 | grep -q pngcairo || terminal="png size 1100,700"
  gnuplot >"$work/gnuplot.log" 2>&1 <<EOF || { cat "$work/gnuplot.log" >&2; die "gnuplot failed"; }
set terminal $terminal
set output '$work/peers.png'
set title noenhanced "Kelm next to other compressors: $(describe_sets)\n${cpu:-unknown CPU}, $cores cores, $day (one process per file; shared machine, expect noise)"
set xlabel "MB/s: input MB over summed wall time (log scale; further right is faster)"
set ylabel "bits per byte (lower is smaller)"
set logscale x
set grid xtics mxtics ytics
set key top right box opaque
set offsets graph 0.08, graph 0.08, graph 0.08, graph 0.08
plot '$work/points.dat' index 0 using 2:3 with points pt 7 ps 1.8 lc rgb '#c0392b' title 'compress', \
     '$work/points.dat' index 1 using 2:3 with points pt 5 ps 1.6 lc rgb '#2471a3' title 'expand', \
     '$work/points.dat' index 0 using 2:3:1 with labels offset char 0,1.1 tc rgb '#c0392b' notitle, \
     '$work/points.dat' index 1 using 2:3:1 with labels offset char 0,-1.1 tc rgb '#2471a3' notitle
EOF
fi

mkdir -p "$results" || die "cannot create $results"
cp "$work/peers.md" "$results/peers.md"
[ -z "$plot" ] || cp "$work/peers.png" "$results/peers.png"
cat "$work/peers.md"
echo >&2
echo "peers: wrote $results/peers.md${plot:+ and $results/peers.png}" >&2
