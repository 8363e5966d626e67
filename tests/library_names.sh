#!/bin/sh
# A program that links the library sees only its C calls: every other name
# of the library's own is inside its C++ namespace kelm::internal, which no
# client names, so a caller's function of the same name, in kelm or not,
# neither clashes with it nor links in its place.
#   static: every global symbol of the archive is kelm_..., in that namespace
#     (its functions, their local statics, guard variables, type data), or a
#     weak instantiation of a standard library template, which the compiler
#     emits in every object that uses it and the linker folds into one copy.
#   shared: the library exports the calls the header declares, each bound to
#     the version node, and nothing else besides that node; its soname is
#     libkelm.so.MAJOR. The header is read through the C preprocessor
#     (CPP, e.g. "cc -E"), which drops its comments.
# usage: library_names.sh static LIBRARY
#        library_names.sh shared LIBRARY HEADER CPP...
set -eu
kind=$1
library=$2
case "$kind" in
  static) symbols=$(nm --defined-only "$library" 2>/dev/null) || { echo "nm cannot read $library"; exit 1; } ;;
  shared) symbols=$(nm -D --defined-only "$library" 2>/dev/null) || { echo "nm cannot read $library"; exit 1; } ;;
  *) echo "usage: library_names.sh static LIBRARY | shared LIBRARY HEADER CPP..."; exit 2 ;;
esac
[ -n "$symbols" ] || { echo "no symbols in $library"; exit 1; }
# Lines of an archive's listing are "value type name", "type name" for an
# undefined one, or "member:" headers; a lower-case type is a local symbol.
global=$(printf '%s\n' "$symbols" | awk 'NF >= 2 && $(NF-1) ~ /^[A-Zui]$/ { print $(NF-1), $NF }')
[ -n "$global" ] || { echo "no global symbols in $library"; exit 1; }
if [ "$kind" = static ]; then
  others=$(printf '%s\n' "$global" | awk '
    $2 ~ /^kelm_/ { next }
    $2 ~ /^_Z(Z|GVZ|GV|T[ISV])?N4kelm8internal/ { next }
    $1 ~ /^[WVu]$/ && $2 ~ /^_Z(N|NK|Z|GVZ|GV|T[ISV])?(St|NSt)/ { next }
    $2 ~ /^DW\.ref\./ { next }
    { print }')
else
  # The version node is an absolute symbol named after itself.
  others=$(printf '%s\n' "$global" | awk '
    { name = $2; sub(/@.*/, "", name) }
    name ~ /^kelm_/ && $2 ~ /@@?KELM_[0-9]+$/ { next }
    $1 == "A" && name ~ /^KELM_[0-9]+$/ { next }
    { print }')
fi
if [ -n "$others" ]; then
  echo "global symbols of $library outside the library's names:"
  printf '%s\n' "$others" | c++filt
  exit 1
fi
if [ "$kind" = shared ]; then
  header=$3
  shift 3
  # A declaration names its call followed by "("; the callback types name
  # theirs as "(*kelm_..._fn)(", which this leaves out.
  declared=$("$@" -P -DKELM_BUILDING_SHARED_LIBRARY "$header" | grep -o 'kelm_[a-z0-9_]*(' | tr -d '(' | sort -u)
  [ -n "$declared" ] || { echo "no calls found in $header"; exit 1; }
  exported=$(printf '%s\n' "$global" | awk '$1 != "A" { sub(/@.*/, "", $2); print $2 }' | sort -u)
  if [ "$declared" != "$exported" ]; then
    echo "the calls of $header (<) and the exports of $library (>) differ:"
    printf '%s\n' "$declared" > "${TMPDIR:-/tmp}/kelm_declared.$$"
    printf '%s\n' "$exported" | diff "${TMPDIR:-/tmp}/kelm_declared.$$" - || true
    rm -f "${TMPDIR:-/tmp}/kelm_declared.$$"
    exit 1
  fi
  soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
  case "$soname" in
    libkelm.so.[0-9]*) ;;
    *) echo "soname of $library: '$soname', not libkelm.so.MAJOR"; exit 1 ;;
  esac
  echo "soname $soname"
fi
echo "$(printf '%s\n' "$global" | wc -l) global symbols of $library, all the library's own"
