#!/bin/sh
# train_profile.sh BUILD: runs the instrumented programs of BUILD (configured
# with KELM_PROFILE_GENERATE=BUILD/profile) over generated inputs, both
# ways, and marks the profile trained. Runs again only when the programs are
# newer than the last training. The inputs come from kelm_gen, so a clone
# without the shared corpus trains the same way.
set -eu
build=$1
profile=$build/profile
stamp=$profile/trained
if [ -f "$stamp" ] && [ ! "$build/Kelm" -nt "$stamp" ] && [ ! "$build/UnKelm" -nt "$stamp" ]; then
  exit 0
fi
mkdir -p "$profile"
rm -f "$profile"/*.gcda "$stamp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Ordinary text (most contexts hit), random bytes (every byte escapes to the
# bottom) and four letters with a long repeat (deep contexts).
"$build/kelm_gen" text 3145728 9 "$work/text"
"$build/kelm_gen" random 262144 9 "$work/random"
"$build/kelm_gen" acgt 524288 9 "$work/acgt"
for name in text random acgt; do
  "$build/Kelm" "$work/$name" "$work/$name.k" >/dev/null
  "$build/UnKelm" "$work/$name.k" "$work/$name.out" >/dev/null
  cmp "$work/$name" "$work/$name.out"
done
touch "$stamp"
echo "Run profile recorded in $profile"
