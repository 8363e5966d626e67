#!/bin/sh
# A round trip a person can watch: compresses a few hundred KB of generated
# text with Kelm, restores it with UnKelm, checks that the restored file is
# identical and prints the sizes. Usage: sh tools/demo.sh <build folder>
set -eu

if [ $# -ne 1 ]; then
  echo "usage: sh tools/demo.sh <build folder>" >&2
  exit 2
fi
bin=$(cd "$1" && pwd) || exit 1
for program in Kelm UnKelm kelm_gen; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first (make)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$bin/kelm_gen" text 400000 2024 sample.txt

echo "== Kelm sample.txt sample.kelm"
"$bin/Kelm" sample.txt sample.kelm
echo
echo "== UnKelm sample.kelm restored.txt"
"$bin/UnKelm" sample.kelm restored.txt
echo

if ! cmp sample.txt restored.txt; then
  echo "demo: FAILED, the restored file differs from the original" >&2
  exit 1
fi

original=$(wc -c < sample.txt | tr -d ' ')
compressed=$(wc -c < sample.kelm | tr -d ' ')
restored=$(wc -c < restored.txt | tr -d ' ')
echo "original   $original bytes"
echo "compressed $compressed bytes"
echo "restored   $restored bytes, identical to the original"
