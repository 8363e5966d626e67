#!/usr/bin/env bash
# klm on every core next to the parallel compressors, every tool run as a
# whole process on one large input made of real files: the shared corpus
# tarred and repeated to PARALLEL_INPUT_MIB (256) MiB, built in a temporary
# folder and never kept. klm runs both ways with -T 1, 2, 4, 8 and 15, with the
# default block size and with --block-size=4M, then once as one stream
# (--block-size=0) for the size the blocks are measured against; then xz,
# zstd, plzip, lbzip2, pbzip2 and 7-Zip's PPMd order 6 both ways on the same
# file. Wall seconds, MB/s (10^6 bytes of input per second), the size written
# and the peak resident memory of the process (GNU time -v), also per thread
# for klm. Every restored file is compared byte for byte with the input; a
# difference fails the run. One table, on standard output, with the load
# average before, during (the lowest and highest seen at the end of a run) and
# after. A second table compares sizes on text, where a repeat of one tar
# (which the large-window LZ coders find) says nothing: the corpus's text
# files, a tar of this machine's C headers and Python sources, and generated
# text to PARALLEL_TEXT_MIB; klm with the most threads (each block size) and
# one stream, and the same peers.
#
# usage: bash bench/parallel.sh BUILD_DIR
#   BUILD_DIR holds klm.
# environment:
#   KELM_SHARED_DIR     corpus location (default: ../shared beside the tree);
#                       without it the benchmark is skipped (status 0)
#   PARALLEL_INPUT_MIB  size of the input in MiB (default 256, at least 256
#                       for the figures to mean what the README says)
#   PARALLEL_THREADS    klm's thread counts (default "1 2 4 8 15")
#   PARALLEL_BLOCKS     klm's block sizes: "default" or a --block-size value
#                       (default "default 4M")
#   PARALLEL_RUNS       runs of klm's fewest and most threads, median wall
#                       time taken (default 1: one run per configuration)
#   PARALLEL_PEERS      which peers run (default "xz zstd plzip lbzip2 pbzip2
#                       ppmd"; empty for none)
#   PARALLEL_TEXT       1 (default): the text table too; 0: not
#   PARALLEL_TEXT_MIB   size of the text input in MiB (default 256)
#   PARALLEL_STREAM_EXPAND  1 (default): one stream is restored too; 0: only
#                       compressed, for its size (saves minutes on a large input)
#   PARALLEL_NO_INSTALL=1  never call apt-get; missing tools are skipped
set -euo pipefail
export LC_ALL=C

die() {
  echo "parallel: error: $*" >&2
  exit 1
}
notes=()
note() {
  echo "parallel: $*" >&2
  notes+=("$*")
}

[ $# -eq 1 ] || die "usage: bash bench/parallel.sh BUILD_DIR"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || die "build folder $1 not found; build first (make)"
klm=$build/klm
[ -x "$klm" ] || die "$klm is missing; build first (make)"
shared=${KELM_SHARED_DIR:-$root/../shared}
input_mib=${PARALLEL_INPUT_MIB:-256}
case $input_mib in '' | *[!0-9]* | 0) die "PARALLEL_INPUT_MIB must be a positive whole number of MiB, not '$input_mib'" ;; esac
threads_list=${PARALLEL_THREADS:-"1 2 4 8 15"}
blocks_list=${PARALLEL_BLOCKS:-"default 4M"}
runs=${PARALLEL_RUNS:-1}
case $runs in '' | *[!0-9]* | 0) die "PARALLEL_RUNS must be a positive whole number, not '$runs'" ;; esac
peers_list=${PARALLEL_PEERS-"xz zstd plzip lbzip2 pbzip2 ppmd"}
text_table=${PARALLEL_TEXT:-1}
text_mib=${PARALLEL_TEXT_MIB:-256}
case $text_mib in '' | *[!0-9]* | 0) die "PARALLEL_TEXT_MIB must be a positive whole number of MiB, not '$text_mib'" ;; esac
stream_expand=${PARALLEL_STREAM_EXPAND:-1}
gen=$build/kelm_gen
[ "$text_table" = 0 ] || [ -x "$gen" ] || die "$gen is missing; build first (make)"

if [ ! -d "$shared/corpus" ]; then
  echo "parallel: skipped: $shared/corpus not found (the input is the shared corpus tarred and repeated)" >&2
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-parallel.XXXXXX") || die "cannot create a temporary folder"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- tools --------------------------------------------------------------------

ensure_name=parallel
ensure_log="$work/apt.log"
ensure_no_install=${PARALLEL_NO_INSTALL:-}
. "$root/bench/ensure_command.sh"

[ -x /usr/bin/time ] || ensure_command /usr/bin/time time || die "GNU time (/usr/bin/time, Debian package time) is needed"
command -v cmp >/dev/null 2>&1 || die "cmp (diffutils) is needed"
command -v tar >/dev/null 2>&1 || die "tar is needed"

# 7-Zip is 7zz in Debian's 7zip and 7z in the older p7zip-full: whichever
# is there or installs.
seven=
if ensure_command 7zz 7zip; then
  seven=7zz
elif ensure_command 7z p7zip-full; then
  seven=7z
fi

declare -A label command package
label=([xz]="xz -9 -T0" [zstd]="zstd -19 -T0" [plzip]="plzip -9" [lbzip2]="lbzip2 -9" [pbzip2]="pbzip2 -9"
  [ppmd]="7-Zip PPMd o6 -mmt=1")
command=([xz]=xz [zstd]=zstd [plzip]=plzip [lbzip2]=lbzip2 [pbzip2]=pbzip2 [ppmd]=${seven:-7zz})
package=([xz]=xz-utils [zstd]=zstd [plzip]=plzip [lbzip2]=lbzip2 [pbzip2]=pbzip2 [ppmd]="7zip or p7zip-full")

# GNU time -v keeps the peak resident set size of the one process it runs.
measured() { /usr/bin/time -v -o "$work/time" "$@"; }

# Each reads $1 and writes $2 in one process of the tool. The parallel ones
# expand on every core too where they can (xz from 5.4, plzip, lbzip2,
# pbzip2); zstd and PPMd expand on one.
compress_xz() { measured xz -9 -T0 -c "$1" >"$2"; }
expand_xz() { measured xz -d -T0 -c "$1" >"$2"; }
compress_zstd() { measured zstd -19 -T0 -q -c "$1" >"$2"; }
expand_zstd() { measured zstd -d -q -c "$1" >"$2"; }
compress_plzip() { measured plzip -9 -c "$1" >"$2"; }
expand_plzip() { measured plzip -d -c "$1" >"$2"; }
compress_lbzip2() { measured lbzip2 -9 -c "$1" >"$2"; }
expand_lbzip2() { measured lbzip2 -d -c "$1" >"$2"; }
compress_pbzip2() { measured pbzip2 -9 -c "$1" >"$2"; }
expand_pbzip2() { measured pbzip2 -d -c "$1" >"$2"; }
# 7-Zip adds to an existing archive, so the old one goes first.
compress_ppmd() { rm -f "$2" && measured "$seven" a -t7z -m0=PPMd:o=6 -mmt=1 -bd -bso0 -bsp0 "$2" "$1"; }
expand_ppmd() { measured "$seven" e -so -bd -bsp0 "$1" >"$2"; }

compress_klm() { measured "$klm" -T "$3" ${4:+"$4"} -q -c "$1" >"$2"; }
expand_klm() { measured "$klm" -d -T "$3" -q -c "$1" >"$2"; }

peers=()
for tool in $peers_list; do
  [ -n "${label[$tool]:-}" ] || die "unknown peer '$tool' in PARALLEL_PEERS"
  if ensure_command "${command[$tool]}" "${package[$tool]}"; then
    peers+=("$tool")
  else
    note "skipped ${label[$tool]}: ${command[$tool]} not found (Debian package ${package[$tool]})"
  fi
done

# --- input --------------------------------------------------------------------

tar cf "$work/corpus.tar" -C "$shared/corpus" . || die "cannot tar $shared/corpus"
tar_bytes=$(wc -c <"$work/corpus.tar")
input=$work/input
: >"$input"
while [ "$(wc -c <"$input")" -lt $((input_mib << 20)) ]; do cat "$work/corpus.tar" >>"$input"; done
truncate -s $((input_mib << 20)) "$input"
rm "$work/corpus.tar"
in_bytes=$((input_mib << 20))

# --- runs -----------------------------------------------------------------------

loads=()
load_now() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# One run of direction $1 (compress|expand) of tool $2 from $3 to $4, the
# rest passed on to the tool's function: sets run_s (wall seconds) and
# run_kb (peak RSS, KiB, from GNU time -v).
run_once() {
  local direction=$1 tool=$2 from=$3 to=$4 start end
  shift 4
  start=$EPOCHREALTIME
  if ! "${direction}_$tool" "$from" "$to" "$@" 2>"$work/err"; then
    cat "$work/err" >&2
    die "$tool failed to $direction $from"
  fi
  end=$EPOCHREALTIME
  run_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  run_kb=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  [ -n "$run_kb" ] || die "no peak RSS in GNU time's report for $tool"
  loads+=("$(load_now)")
}

# Median of $2 runs (run_s; run_kb the largest), the rest as run_once; a
# restore is compared with the original $1.
run_median_of() {
  local original=$1 n=$2 i times=() peak=0
  shift 2
  for ((i = 0; i < n; i++)); do
    run_once "$@"
    times+=("$run_s")
    [ "$run_kb" -gt "$peak" ] && peak=$run_kb
    if [ "$1" = expand ]; then
      cmp -s "$original" "$4" || die "$2 restored the input with different bytes"
    fi
  done
  run_s=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((n + 1) / 2))p")
  run_kb=$peak
}
run_median() { run_median_of "$input" "$@"; }

rows=()
row() { rows+=("$1"); }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
rate() { awk -v n="$in_bytes" -v s="$1" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

declare -A c_s e_s out_size
packed=$work/packed
restored=$work/restored
first_threads=${threads_list%% *}
last_threads=${threads_list##* }

# One stream first: the size the blocks are measured against.
echo "parallel: klm --block-size=0 -T 1 ..." >&2
run_median 1 compress klm "$input" "$packed" 1 --block-size=0
stream_c=$run_s stream_ckb=$run_kb
stream_size=$(wc -c <"$packed")
stream_e=- stream_ekb=-
if [ "$stream_expand" != 0 ]; then
  run_median 1 expand klm "$packed" "$restored" 1
  stream_e=$run_s stream_ekb=$run_kb
fi

for block in $blocks_list; do
  if [ "$block" = default ]; then option=; name="default"; else option="--block-size=$block"; name=$block; fi
  first_packed=
  for t in $threads_list; do
    echo "parallel: klm ${option:-(default block size)} -T $t ..." >&2
    n=1
    if [ "$t" = "$first_threads" ] || [ "$t" = "$last_threads" ]; then n=$runs; fi
    run_median "$n" compress klm "$input" "$packed" "$t" "$option"
    cs=$run_s ckb=$run_kb
    size=$(wc -c <"$packed")
    if [ -z "$first_packed" ]; then
      first_packed=$work/first.klm
      cp "$packed" "$first_packed"
    elif ! cmp -s "$first_packed" "$packed"; then
      note "klm with blocks of $name wrote different bytes on $t threads than on $first_threads"
    fi
    run_median "$n" expand klm "$packed" "$restored" "$t"
    es=$run_s ekb=$run_kb
    c_s[$name,$t]=$cs e_s[$name,$t]=$es out_size[$name]=$size
    row "$(awk -v b="$name" -v t="$t" -v cs="$cs" -v es="$es" -v size="$size" -v ss="$stream_size" -v ck="$ckb" \
      -v ek="$ekb" -v n="$in_bytes" -v m="$n" 'BEGIN {
        printf "| klm, blocks: %s | %d | %.2f | %.1f | %.2f | %.1f | %d | %.4f | %.0f / %.0f | %.1f / %.1f | %d |\n",
          b, t, cs, n / cs / 1e6, es, n / es / 1e6, size, size / ss, ck / 1024, ek / 1024, ck / 1024 / t, ek / 1024 / t, m }')"
  done
  rm -f "$work/first.klm"
done
# The one stream's row; an expansion not run shows as "–".
stream_row() {
  awk -v cs="$1" -v es="$2" -v size="$3" -v ck="$4" -v ek="$5" -v n="$6" 'BEGIN {
    e = es == "-" ? "– | –" : sprintf("%.2f | %.1f", es, n / es / 1e6)
    em = ek == "-" ? "–" : sprintf("%.0f", ek / 1024)
    printf "| klm, one stream (--block-size=0) | 1 | %.2f | %.1f | %s | %d | 1.0000 | %.0f / %s | – | 1 |\n",
      cs, n / cs / 1e6, e, size, ck / 1024, em }'
}
row "$(stream_row "$stream_c" "$stream_e" "$stream_size" "$stream_ckb" "$stream_ekb" "$in_bytes")"
load_mid=$(load_now)

# Every peer both ways on $1 ($2 bytes; sizes against $3), a row each
# through the function named $4; the times and sizes kept under the prefix $5.
declare -A peer_c peer_e peer_size
peer_rows() {
  local from=$1 bytes=$2 against=$3 add=$4 key=$5 tool cs ckb size es ekb th packed
  for tool in "${peers[@]}"; do
    echo "parallel: ${label[$tool]} ..." >&2
    # 7-Zip names an archive without an extension NAME.7z.
    packed=$work/packed.$tool
    [ "$tool" != ppmd ] || packed=$work/packed.7z
    run_median_of "$from" 1 compress "$tool" "$from" "$packed"
    cs=$run_s ckb=$run_kb
    size=$(wc -c <"$packed")
    run_median_of "$from" 1 expand "$tool" "$packed" "$restored"
    es=$run_s ekb=$run_kb
    peer_c[$key$tool]=$cs peer_e[$key$tool]=$es peer_size[$key$tool]=$size
    case $tool in ppmd) th=1 ;; *) th=all ;; esac
    "$add" "$(awk -v l="${label[$tool]}" -v th="$th" -v cs="$cs" -v es="$es" -v size="$size" -v ss="$against" \
      -v ck="$ckb" -v ek="$ekb" -v n="$bytes" 'BEGIN {
        printf "| %s | %s | %.2f | %.1f | %.2f | %.1f | %d | %.4f | %.0f / %.0f | – | 1 |\n",
          l, th, cs, n / cs / 1e6, es, n / es / 1e6, size, size / ss, ck / 1024, ek / 1024 }')"
    rm -f "$packed" "$restored"
  done
}
peer_rows "$input" "$in_bytes" "$stream_size" row ""

# --- text -----------------------------------------------------------------------

text_rows=()
text_row() { text_rows+=("$1"); }
declare -A text_c text_e text_size
if [ "$text_table" != 0 ]; then
  rm -f "$input"
  text=$work/text
  for f in alice29.txt asyoulik.txt cp.html fields.c grammar.lsp lcet10.txt plrabn12.txt xargs.1; do
    cat "$shared/corpus/canterbury/$f"
  done >"$text"
  for f in dickens xml; do cat "$shared/corpus/silesia/$f"; done >>"$text"
  corpus_text_bytes=$(wc -c <"$text")
  sources=""
  for d in /usr/include /usr/lib/python3 /usr/lib/python3.*; do [ -d "$d" ] && sources="$sources $d"; done
  # shellcheck disable=SC2086
  [ -z "$sources" ] || tar cf - $sources --exclude='*.pyc' --exclude=__pycache__ --exclude='*.so' --exclude='*.so.*' \
    --exclude='*.whl' --exclude='*.exe' --exclude='*.zip' --exclude='*.gz' 2>/dev/null | head -c $((text_mib << 20)) >>"$text" || true
  with_sources=$(wc -c <"$text")
  seed=1
  while [ "$(wc -c <"$text")" -lt $((text_mib << 20)) ]; do
    "$gen" text $((16 << 20)) "$seed" "$work/generated"
    cat "$work/generated" >>"$text"
    seed=$((seed + 1))
  done
  rm -f "$work/generated"
  truncate -s $((text_mib << 20)) "$text"
  text_bytes=$((text_mib << 20))
  # What of each part is left after the cut.
  corpus_text_bytes=$((corpus_text_bytes < text_bytes ? corpus_text_bytes : text_bytes))
  with_sources=$((with_sources < text_bytes ? with_sources : text_bytes))
  text_sources=$((with_sources - corpus_text_bytes))
  text_generated=$((text_bytes - with_sources))

  echo "parallel: text: klm --block-size=0 -T 1 ..." >&2
  run_median_of "$text" 1 compress klm "$text" "$packed" 1 --block-size=0
  text_stream_c=$run_s text_stream_ckb=$run_kb
  text_stream_size=$(wc -c <"$packed")
  for block in $blocks_list; do
    if [ "$block" = default ]; then option=; name="default"; else option="--block-size=$block"; name=$block; fi
    echo "parallel: text: klm ${option:-(default block size)} -T $last_threads ..." >&2
    run_median_of "$text" 1 compress klm "$text" "$packed" "$last_threads" "$option"
    cs=$run_s ckb=$run_kb
    size=$(wc -c <"$packed")
    run_median_of "$text" 1 expand klm "$packed" "$restored" "$last_threads"
    es=$run_s ekb=$run_kb
    text_c[$name]=$cs text_e[$name]=$es text_size[$name]=$size
    text_row "$(awk -v b="$name" -v t="$last_threads" -v cs="$cs" -v es="$es" -v size="$size" -v ss="$text_stream_size" \
      -v ck="$ckb" -v ek="$ekb" -v n="$text_bytes" 'BEGIN {
        printf "| klm, blocks: %s | %d | %.2f | %.1f | %.2f | %.1f | %d | %.4f | %.0f / %.0f | %.1f / %.1f | 1 |\n",
          b, t, cs, n / cs / 1e6, es, n / es / 1e6, size, size / ss, ck / 1024, ek / 1024, ck / 1024 / t, ek / 1024 / t }')"
  done
  text_row "$(stream_row "$text_stream_c" - "$text_stream_size" "$text_stream_ckb" - "$text_bytes")"
  peer_rows "$text" "$text_bytes" "$text_stream_size" text_row "text,"
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report ---------------------------------------------------------------------

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
version_of() { dpkg-query -W -f '${Version}' "$1" 2>/dev/null || echo "?"; }
low=$(printf '%s\n' "${loads[@]}" | sort -g | head -n 1)
high=$(printf '%s\n' "${loads[@]}" | sort -g | tail -n 1)

echo "# klm on every core next to the parallel compressors"
echo
echo "$(date '+%Y-%m-%d %H:%M'), ${cpu:-unknown CPU}, $(nproc) cores for this process. Input: $in_bytes bytes, the"
echo "shared corpus tarred ($tar_bytes bytes) and repeated, cut to $input_mib MiB. Command: \`make bench-parallel\`"
printf '%s' "(\`bash bench/parallel.sh build\`). Each tool runs as one process per direction (file to standard output); "
if [ "$runs" = 1 ]; then
  echo "one run per configuration. MB/s: input MB"
else
  echo "klm's $first_threads and $last_threads threads take the median of $runs runs, every other row one run. MB/s: input MB"
fi
echo "(10^6 bytes) over wall seconds. Size / stream: against klm --block-size=0. Peak RSS: GNU time -v, the whole"
echo "process, compress / expand; per thread: that over -T. Every restored file matched the input byte for byte."
echo "Load average (1 min) before: $load_before; during: $low to $high; after the klm rows: $load_mid; after: $load_after."
echo
echo "| program | threads | compress s | MB/s | expand s | MB/s | size | size / stream | peak RSS MiB c / e | per thread MiB c / e | runs |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
printf "Versions: %s" "$("$klm" --version 2>&1 | head -n 1)"
for tool in "${peers[@]}"; do
  case $tool in ppmd) pkg=$([ "$seven" = 7zz ] && echo 7zip || echo p7zip-full) ;; *) pkg=${package[$tool]} ;; esac
  printf '; %s %s' "$pkg" "$(version_of "$pkg")"
done
echo
echo
# The issue's targets, read off the rows above.
for block in $blocks_list; do
  name=$block
  [ -n "${c_s[$name,$first_threads]:-}" ] && [ -n "${c_s[$name,$last_threads]:-}" ] || continue
  awk -v b="$name" -v t1="$first_threads" -v tn="$last_threads" -v c1="${c_s[$name,$first_threads]}" \
    -v cn="${c_s[$name,$last_threads]}" -v e1="${e_s[$name,$first_threads]}" -v en="${e_s[$name,$last_threads]}" \
    -v size="${out_size[$name]}" -v ss="$stream_size" 'BEGIN {
      printf "- blocks %s: -T %d over -T %d wall time %.3f compressing, %.3f expanding (target at most 0.125: %s, %s); size %.4f of one stream (within 1%%: %s)\n",
        b, tn, t1, cn / c1, en / e1, (cn / c1 <= 0.125) ? "met" : "not met", (en / e1 <= 0.125) ? "met" : "not met",
        size / ss, (size / ss <= 1.01) ? "yes" : "no" }'
done
if [ ${#peers[@]} -gt 0 ] && [ -n "${c_s[default,$last_threads]:-}" ]; then
  for tool in "${peers[@]}"; do
    awk -v l="${label[$tool]}" -v kc="${c_s[default,$last_threads]}" -v ke="${e_s[default,$last_threads]}" \
      -v ks="${out_size[default]}" -v pc="${peer_c[$tool]}" -v pe="${peer_e[$tool]}" -v ps="${peer_size[$tool]}" \
      -v t="$last_threads" 'BEGIN {
        printf "- klm -T %d (default blocks) against %s: compress %.2fx its speed, expand %.2fx, size %.4f of its size\n",
          t, l, pc / kc, pe / ke, ks / ps }'
  done
fi
if [ ${#text_rows[@]} -gt 0 ]; then
  echo
  echo "## On text"
  echo
  echo "Input: $text_bytes bytes: the corpus's text files ($corpus_text_bytes bytes: the Canterbury texts, dickens and"
  echo "xml), a tar of this machine's C headers and Python sources ($text_sources bytes) and generated text"
  echo "(\`kelm_gen text\`, $text_generated bytes), each once. klm with $last_threads threads; columns as above."
  echo
  echo "| program | threads | compress s | MB/s | expand s | MB/s | size | size / stream | peak RSS MiB c / e | per thread MiB c / e | runs |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${text_rows[@]}"
  echo
  if [ -n "${text_c[default]:-}" ]; then
    for tool in "${peers[@]}"; do
      awk -v l="${label[$tool]}" -v kc="${text_c[default]}" -v ke="${text_e[default]}" -v ks="${text_size[default]}" \
        -v pc="${peer_c[text,$tool]}" -v pe="${peer_e[text,$tool]}" -v ps="${peer_size[text,$tool]}" \
        -v t="$last_threads" 'BEGIN {
          printf "- text: klm -T %d (default blocks) against %s: compress %.2fx its speed, expand %.2fx, size %.4f of its size\n",
            t, l, pc / kc, pe / ke, ks / ps }'
    done
  fi
fi
if [ ${#notes[@]} -gt 0 ]; then
  echo
  for line in "${notes[@]}"; do echo "- $line"; done
fi
