#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, replays every committed reproducer, then runs
# each harness for a bounded time on a copy of its committed corpus, several at once, and prints
# the executions of each. Any crash, sanitizer report or broken check fails the stage, and so does
# a bounded run with fewer than FUZZ_MIN_EXECUTIONS (10000) inputs: a harness that slow tests
# almost nothing. One that falls short on a busy machine gets a second turn of at most twice its
# time for the inputs it still lacks.
#
#   bash scripts/fuzz.sh                       CI form: FUZZ_SECONDS (15) per harness
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh     long run of every harness
#   FUZZ_SECONDS=0 bash scripts/fuzz.sh bonjour gif   chosen harnesses until stopped (Ctrl-C)
#
# FUZZ_JOBS harnesses run at a time (default: one per core, at most 6), so that on a small machine
# each keeps a core and its count means what it says; on 2 cores the stage takes about four
# minutes with the build. New inputs found stay in build/fuzz/work/<name>; crashes are kept in
# build/fuzz/artifacts/. Every harness runs in a network namespace of its own
# when this runs as root (the TCP harness talks over loopback).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-15}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}
min_executions=${FUZZ_MIN_EXECUTIONS:-10000}
[ "$seconds" -gt 0 ] || min_executions=0
started=$(date +%s)
export AVAHI_COMPAT_NOWARN=1

cmake -G Ninja -S "$root" -B "$build" -DENGINE_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$cores"
echo "== built in $(( $(date +%s) - started ))s"
bin=$build/fuzz
mapfile -t all < "$bin/fuzzers.txt"
names=("$@")
[ ${#names[@]} -eq 0 ] && names=("${all[@]}")

isolated() {  # runs a command in a network namespace with only loopback, when we may
  if [ "$(id -u)" -eq 0 ]; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

# The harnesses' settings and device folders, and their shared-memory objects (tag "fz<pid>").
export ENGINE_FUZZ_WORLDS=$build/worlds
mkdir -p "$ENGINE_FUZZ_WORLDS"
cleanup() {
  rm -rf "$ENGINE_FUZZ_WORLDS"
  rm -f /dev/shm/tovek-"$(id -u)"-fz[0-9]*-* 2>/dev/null || true
}
trap cleanup EXIT

echo "== replaying fuzz/reproducers"
failed=0
for r in "$root"/fuzz/reproducers/*; do
  [ -f "$r" ] || continue
  name=$(basename "$r")
  harness=${name%%-*}
  if isolated "$bin/fuzz_$harness" "$r" >"$build/replay-$name.log" 2>&1; then
    echo "  ok   $name"
  else
    echo "  FAIL $name (see $build/replay-$name.log)"
    failed=1
  fi
done

echo "== fuzzing ${#names[@]} harnesses, ${seconds}s each, $jobs at a time"
mkdir -p "$build/work" "$build/artifacts" "$build/logs"
run_one() {
  local name=$1
  local work=$build/work/$name
  mkdir -p "$work"
  [ -d "$root/fuzz/corpus/$name" ] && cp -n "$root/fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
  fuzz_once() {  # fuzz_once <log> <libFuzzer bounds...>
    local log=$1; shift
    isolated "$bin/fuzz_$name" "$@" -print_final_stats=1 -rss_limit_mb=4096 -timeout=60 \
      -artifact_prefix="$build/artifacts/$name-" "$work" >"$log" 2>&1
  }
  executed() { sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1; }
  status=ok
  fuzz_once "$build/logs/$name.log" -max_total_time="$seconds" || status=FAIL
  execs=$(executed "$build/logs/$name.log")
  local note=
  # A machine busier than usual gets a second turn for the inputs still missing, within twice
  # the slot again; a harness that cannot reach the floor even then is too slow.
  if [ "$status" = ok ] && [ "$seconds" -gt 0 ] && [ "${execs:-0}" -lt "$min_executions" ]; then
    fuzz_once "$build/logs/$name-more.log" -runs=$((min_executions - ${execs:-0})) \
      -max_total_time=$((2 * seconds)) || status=FAIL
    execs=$(( ${execs:-0} + $(executed "$build/logs/$name-more.log" || echo 0) ))
    note=" (in a second turn too)"
  fi
  if [ "$status" = ok ] && [ "${execs:-0}" -lt "$min_executions" ]; then
    status=SLOW
    note=" (fewer than $min_executions)"
  fi
  printf '  %-4s %-16s %10s executions%s\n' "$status" "$name" "${execs:-?}" "$note"
  [ "$status" = ok ]
}
export -f run_one isolated
export build bin root seconds min_executions
if ! printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'; then
  failed=1
  echo "a harness failed or ran too few inputs: its log is in $build/logs, its input in $build/artifacts"
fi
echo "== fuzz stage took $(( $(date +%s) - started ))s"
exit $failed
