#!/bin/sh
# The library keeps every run's state in its run object: it must define no
# writable data of its own (initialised or zeroed, global or static, in any
# section), or two runs at once could share it.
# usage: library_has_no_state.sh LIBRARY
set -eu
symbols=$(nm -A "$1" 2>/dev/null) || { echo "nm cannot read $1"; exit 1; }
[ -n "$symbols" ] || { echo "no symbols in $1"; exit 1; }
writable=$(printf '%s\n' "$symbols" | awk '$(NF-1) ~ /^[BbDdGgSs]$/ && $NF !~ /^DW\.ref\./')
if [ -n "$writable" ]; then
  echo "writable data in the library:"
  printf '%s\n' "$writable"
  exit 1
fi
echo "no writable data in $1"
