#!/usr/bin/env bash
# Runs the tests several times in a row on a machine made slow on purpose, to show that none
# depends on the machine's speed. Not part of CI: it keeps every core busy for minutes.
#
#   scripts/stress-tests.sh [options] [-- ctest arguments]
#     --build DIR    build folder (default build/tsan, configured with ThreadSanitizer)
#     --sanitize S   ENGINE_SANITIZE for a fresh build folder (default thread; "" for none)
#     --runs N       runs in a row; stops at the first that fails (default 3)
#     --load N       busy loops competing with the tests (default: one per core; 0: none)
#     --cpus LIST    run the tests (not the busy loops) on these cores only, e.g. 0,1
#     --jobs N       tests run side by side (default 6)
#   ctest arguments default to the ThreadSanitizer selection of scripts/test.sh:
#   -L 'threaded|e2e'.
#
# Examples:
#   scripts/stress-tests.sh                        # TSan, 3 runs, every core busy
#   scripts/stress-tests.sh --load 0 --cpus 0,1    # TSan, 3 runs on two cores
#
# CI=true is set, so a test that skips because something it needs is missing fails instead.
# The busy loops are started here and stopped by their pids, also when the script is
# interrupted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build/tsan"
sanitize=thread
runs=3
load=$(nproc)
cpus=""
jobs=6
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --sanitize) sanitize=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#ctest_args[@]} -gt 0 ] || ctest_args=(-L 'threaded|e2e')

export CI=true
export AVAHI_COMPAT_NOWARN=1

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -G Ninja -S "$root" -B "$build" -DENGINE_SANITIZE="$sanitize" >/dev/null
fi
cmake --build "$build" -j "$jobs"

busy=()
stop_load() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_load EXIT INT TERM
for ((i = 0; i < load; i++)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
echo "stress: $runs run(s), $load busy loop(s), cores ${cpus:-all}, -j$jobs, ctest ${ctest_args[*]}"
for ((r = 1; r <= runs; r++)); do
  start=$(date +%s)
  if (cd "$build" && "${pin[@]}" ctest --output-on-failure -j "$jobs" --timeout 300 "${ctest_args[@]}"); then
    echo "stress: run $r of $runs passed in $(( $(date +%s) - start )) s"
  else
    echo "stress: run $r of $runs FAILED after $(( $(date +%s) - start )) s"
    exit 1
  fi
done
echo "stress: all $runs runs passed"
