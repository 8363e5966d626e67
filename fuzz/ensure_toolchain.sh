#!/bin/sh
# Makes sure the compiler given as $1 (default clang++) links libFuzzer
# programs; when it does not and we are root, installs clang with its
# runtime libraries from the system's packages, once.
set -u
cxx=${1:-clang++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

links() {
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$work/probe.cpp"
  "$cxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" >"$work/log" 2>&1
}

if links; then exit 0; fi
if [ "$(id -u)" != 0 ]; then
  echo "$cxx cannot link libFuzzer programs; install clang and libclang-rt-14-dev" >&2
  cat "$work/log" >&2
  exit 1
fi
packages="clang libclang-rt-14-dev"
echo "installing $packages for libFuzzer" >&2
DEBIAN_FRONTEND=noninteractive apt-get install -y $packages >&2 ||
  { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y $packages >&2; } || exit 1
if links; then exit 0; fi
echo "$cxx still cannot link libFuzzer programs:" >&2
cat "$work/log" >&2
exit 1
