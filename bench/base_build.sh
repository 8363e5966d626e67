# Sourced by the benchmarks that compare this build with an older revision:
#   base_build ROOT REV DIR TARGET...
# extracts REV of the repository at ROOT into DIR and builds TARGET... in
# DIR/build as that revision's own make builds its programs: a revision that
# trains a run profile first (tools/train_profile.sh) is optimised with one,
# so that the comparison is between two product builds.
base_build() {
  local root=$1 rev=$2 dir=$3
  shift 3
  mkdir -p "$dir"
  git -C "$root" archive "$rev" | tar -x -C "$dir"
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  local profile=()
  if [ -f "$dir/tools/train_profile.sh" ] && grep -q KELM_PROFILE_GENERATE "$dir/CMakeLists.txt"; then
    local train="$dir/build-train"
    cmake -S "$dir" -B "$train" -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_PROFILE_GENERATE="$train/profile" >/dev/null
    cmake --build "$train" -j "$jobs" --target Kelm UnKelm kelm_gen >/dev/null
    sh "$dir/tools/train_profile.sh" "$train" >/dev/null 2>&1
    profile=(-DKELM_PROFILE_USE="$train/profile")
  fi
  cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF "${profile[@]}" >/dev/null
  cmake --build "$dir/build" -j "$jobs" --target "$@" >/dev/null
}
