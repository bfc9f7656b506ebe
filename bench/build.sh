# Sourced by the benchmark scripts: bench_build DIR TARGET... configures DIR when it is
# not configured yet, with the default build type (Release: -O3 with debug info, what
# the package and scripts/run ship), builds the targets, and prints the build type and
# compiler flags as a comment line, so every figure says which build it measured.
bench_build() {
  local dir="$1"
  shift
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja -DVARDOK_BENCH=ON >/dev/null
  fi
  cmake --build "$dir" --target "$@" >&2
  local type flags
  type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")"
  flags="$(sed -n "s/^CMAKE_CXX_FLAGS_${type^^}:[A-Z]*=//p" "$dir/CMakeCache.txt")"
  echo "# build $dir: ${type:-no build type} ($flags)"
  [[ "$type" == Release ]] || echo "# not the build users run (Release)" >&2
}
