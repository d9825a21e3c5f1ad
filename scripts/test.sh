#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a plain build, then ASan+UBSan,
# then the threaded tests under TSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export AVAHI_COMPAT_NOWARN=1
# Reports inside third-party libraries ThreadSanitizer cannot see into.
export TSAN_OPTIONS="suppressions=$root/tests/tsan-suppressions.txt ${TSAN_OPTIONS:-}"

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

# Each stage's wall time is printed as it ends and again in a summary, so that a slow machine
# shows where its time went.
stage_times=()
stage() {  # stage <name> <command...>
  local name=$1; shift
  local start=$SECONDS status=0
  echo "==== stage $name"
  # In the background the command keeps errexit (a command tested by || would lose it).
  ( "$@" ) &
  wait $! || status=$?
  local took=$((SECONDS - start))
  stage_times+=("$(printf '%-10s %4d:%02d  %s' "$name" $((took / 60)) $((took % 60)) \
    "$([ $status -eq 0 ] && echo ok || echo FAILED)")")
  echo "==== stage $name: $((took / 60)) min $((took % 60)) s"
  return $status
}
summary() {
  echo "==== stage times ($(nproc) cores)"
  printf '  %s\n' "${stage_times[@]}"
}
trap summary EXIT

stage plain run "$root/build/plain"
# The media figures against plain libavcodec, measured side by side in one run (1080p and an
# idle slot); a bound passed fails the run.
stage bench "$root/build/plain/bench/media/media_bench" --check
# The application's window, streaming the simulated phone, for the README (docs/screenshot.png).
stage screenshot bash "$root/scripts/app-screenshot.sh" "$root/build/plain"
# The Debian packages: built, lintian, installed on this machine, used, removed again.
stage packages bash "$root/scripts/package-check.sh"
# Real browsers and the like (label consumers) run against the plain build only.
stage asan run "$root/build/asan" -DENGINE_SANITIZE=address -- -LE 'no_asan|consumers'
stage tsan run "$root/build/tsan" -DENGINE_SANITIZE=thread -- -L 'threaded|e2e'

# Fuzzing: every harness of fuzz/ a bounded time on its committed corpus (several at once), the
# committed reproducers replayed; executions per harness are printed.
stage fuzz bash "$root/scripts/fuzz.sh"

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
stage windows windows

