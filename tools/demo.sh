#!/bin/sh
# Round trips a person can watch on a few hundred KB of generated text:
# klm, the everyday program (a .klm file with its checked trailer, listed,
# tested and restored, and the same through a pipe), then the format's own
# programs Kelm and UnKelm with their console reports; each restored file is
# compared with the original. Usage: sh tools/demo.sh <build folder>
set -eu

if [ $# -ne 1 ]; then
  echo "usage: sh tools/demo.sh <build folder>" >&2
  exit 2
fi
bin=$(cd "$1" && pwd) || exit 1
for program in klm unklm klmcat Kelm UnKelm kelm_gen; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first (make)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$bin/kelm_gen" text 400000 2024 sample.txt
cp sample.txt original.txt

# klm prints nothing on success (but with -v); each command is shown first.
show() {
  echo "\$ $*"
  "$@"
}
same() {
  if ! cmp original.txt "$1"; then
    echo "demo: FAILED, $1 differs from the original" >&2
    exit 1
  fi
  echo "($1 is identical to the original)"
}
PATH="$bin:$PATH"

echo "== klm: the everyday program"
show klm -v sample.txt
show klm -l sample.txt.klm
show klm -t sample.txt.klm
echo "(status $?: the length and the CRC-32C in the trailer match)"
rm sample.txt
show unklm sample.txt.klm
same sample.txt
echo '$ klmcat sample.txt.klm > piped.txt'
klmcat sample.txt.klm > piped.txt
same piped.txt
echo '$ klm < sample.txt | klmcat > through-pipe.txt'
klm < sample.txt | klmcat > through-pipe.txt
same through-pipe.txt
echo

echo "== Kelm and UnKelm: the format's own programs, with their reports"
show Kelm sample.txt sample.kelm
echo
show UnKelm sample.kelm restored.txt
echo
same restored.txt
echo

original=$(wc -c < original.txt | tr -d ' ')
framed=$(wc -c < sample.txt.klm | tr -d ' ')
plain=$(wc -c < sample.kelm | tr -d ' ')
echo "original       $original bytes"
echo "sample.txt.klm $framed bytes (klm: the stream and a 16-byte trailer with the length and CRC-32C)"
echo "sample.kelm    $plain bytes (Kelm: the same stream, no trailer)"
