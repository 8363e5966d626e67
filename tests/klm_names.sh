#!/bin/sh
# unklm and klmcat as the build tree has them: links beside klm that restore
# a file in place and to standard output. Usage: klm_names.sh <build folder>
set -eu

bin=$1
for name in unklm klmcat; do
  if [ ! -L "$bin/$name" ] || [ "$(readlink "$bin/$name")" != klm ]; then
    echo "FAIL: $bin/$name is not a link to klm" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/klm-names.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$bin/kelm_gen" text 50000 7 sample
cp sample original
"$bin/klm" sample
rm sample

# unklm is klm -d: the file comes back under its own name, the source kept.
"$bin/unklm" sample.klm
cmp original sample
[ -f sample.klm ] || { echo "FAIL: unklm removed its source" >&2; exit 1; }

# klmcat is klm -dc: the bytes on standard output, no file written.
rm sample
"$bin/klmcat" sample.klm > restored
cmp original restored
if [ -e sample ]; then
  echo "FAIL: klmcat wrote a file" >&2
  exit 1
fi

# Both check the trailer: a damaged length is refused with status 1.
size=$(wc -c < sample.klm)
head -c $((size - 16)) sample.klm > damaged.klm
printf '\001\000\000\000\000\000\000\000' >> damaged.klm
tail -c 8 sample.klm >> damaged.klm
for name in unklm klmcat; do
  status=0
  "$bin/$name" damaged.klm > /dev/null 2> message || status=$?
  if [ "$status" -ne 1 ] || ! grep -q 'damaged (length mismatch)' message; then
    echo "FAIL: $name on a wrong length: status $status, $(cat message)" >&2
    exit 1
  fi
done
[ ! -e damaged ] || { echo "FAIL: unklm kept a damaged output" >&2; exit 1; }
echo "unklm and klmcat restore from the build tree"
