#!/bin/sh
# The kelm(3) page documents every public call and type of the header, and
# renders without a warning. A call added to the header and not to the page
# fails here.
# usage: manual_names_every_call.sh HEADER PAGE
set -eu
header=$1
page=$2
names=$(grep -oE '\bkelm_[a-z_]+\b' "$header" | sort -u)
[ -n "$names" ] || { echo "no kelm_ names in $header"; exit 1; }
missing=0
for name in $names; do
  if ! grep -q "\\b$name\\b" "$page"; then
    echo "not in the manual page: $name"
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "groff warns about the page:"
    printf '%s\n' "$warnings"
    exit 1
  fi
fi
echo "the page names all $(printf '%s\n' "$names" | wc -l) kelm_ names of the header"
