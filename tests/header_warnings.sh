#!/bin/sh
# The public header compiles without a warning in a caller's strictest
# settings: a source file that includes nothing else is compiled with the
# given compiler and flags, as the caller sees the header and as the shared
# library's own build does (KELM_BUILDING_SHARED_LIBRARY).
# usage: header_warnings.sh c|c++ INCLUDE_DIR WORK_DIR COMPILER FLAGS...
set -eu
language=$1
include_dir=$2
work_dir=$3
compiler=${4:-}
if [ -z "$compiler" ] || ! command -v "$compiler" >/dev/null 2>&1; then
  echo "[  SKIPPED ] no compiler '$compiler' on this machine: the header is not tried with it"
  exit 0
fi
shift 4
case "$language" in
  c) source="$work_dir/header_alone.c" ;;
  c++) source="$work_dir/header_alone.cpp" ;;
  *) echo "usage: header_warnings.sh c|c++ INCLUDE_DIR WORK_DIR COMPILER FLAGS..."; exit 2 ;;
esac
mkdir -p "$work_dir"
echo '#include <kelm.h>' > "$source"
for shared in "" -DKELM_BUILDING_SHARED_LIBRARY; do
  "$compiler" -x "$language" "$@" $shared -I"$include_dir" -c "$source" -o "$work_dir/header_alone.o"
done
echo "kelm.h is clean: $compiler $*"
