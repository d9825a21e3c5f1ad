#!/usr/bin/env bash
# Installs what is missing, builds, and runs the host tool against the library with a
# simulated phone and the device daemon feeding a private PipeWire, printing what the host
# sees. --files uses the test device instead (pictures and sound straight into files).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/plain"
cmake -G Ninja -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"
exec "$root/scripts/run-demo.sh" "$build" "$@"
