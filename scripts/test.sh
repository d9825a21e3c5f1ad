#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a plain build, then ASan+UBSan,
# then the threaded tests under TSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export AVAHI_COMPAT_NOWARN=1

run() {  # run <build dir> <cmake args...> -- <ctest args...>
  local dir=$1; shift
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  cmake -G Ninja -S "$root" -B "$dir" -DENGINE_WERROR=ON -DBUILD_TESTING=ON -DENGINE_BUILD_BENCHMARKS=ON \
    "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "${ctest_args[@]}")
}

run "$root/build/plain"
run "$root/build/asan" -DENGINE_SANITIZE=address -- -LE no_asan
run "$root/build/tsan" -DENGINE_SANITIZE=thread -- -L 'threaded|e2e'

# Windows: engine.dll and its tests built with mingw and run under Wine, in a fresh prefix,
# with an X server for the windows and Direct3D. The libraries are built once per source version.
windows() {
  local dir=$root/build/win
  "$root/deps/build-mingw-deps.sh" "$dir/mingw-deps"
  cmake -G Ninja -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DENGINE_WERROR=ON -DBUILD_TESTING=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  local prefix
  prefix=$(mktemp -d /tmp/engine-wine.XXXXXX)
  local status=0
  (cd "$dir" && ENGINE_WINEPREFIX="$prefix/prefix" xvfb-run -a \
     ctest --output-on-failure -j "$jobs" --timeout 300) || status=$?
  # The prefix's wineserver is ours; it goes with the prefix.
  WINEPREFIX="$prefix/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  return $status
}
windows

