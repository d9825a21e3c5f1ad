#!/usr/bin/env bash
# The demo on a built tree: phone simulator and virtual device on this machine, the host tool
# connected to the simulated phone by address. Everything started here is stopped by pid.
set -euo pipefail
build=${1:?build dir}
# The library looks for phones on every network interface; the demo's phone is on loopback,
# so as root it runs in a network namespace of its own and touches no real interface.
if [ "$(id -u)" -eq 0 ] && [ -z "${ENGINE_DEMO_NETNS:-}" ] && command -v unshare >/dev/null; then
  export ENGINE_DEMO_NETNS=1
  exec unshare -n -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export TOVEK_DEVICE_DIR="$work/devices" TOVEK_SETTINGS_DIR="$work/settings" AVAHI_COMPAT_NOWARN=1
# No Android or iOS device takes part: a stand-in debug bridge and no usbmuxd.
export PATH="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/bin:$PATH" USBMUXD_SOCKET_ADDRESS="UNIX:$work/no-usbmuxd"
mkdir -p "$TOVEK_DEVICE_DIR"

vdev_pid=
if [ -x "$build/tools/vdev/vdev" ]; then
  mkfifo "$work/vdev.in"
  exec 3<>"$work/vdev.in"  # its commands; held open so that it runs until told to stop
  "$build/tools/vdev/vdev" --slots 0 --mode section --consumer on --png "$work/camera.png" --wav "$work/sound.wav" <&3 >"$work/vdev.log" 2>&1 &
  vdev_pid=$!
  pids+=($vdev_pid)
  sleep 1
fi
sim="$build/tools/phone-sim/phone-sim"
if [ -x "$sim" ]; then
  "$sim" --bind 127.0.0.1 --name "Demo phone" >"$work/sim.log" 2>&1 &
  pids+=($!)
  sleep 1
fi
"$build/tools/host/engine-host" --run "open; active 0; connect 0 127.0.0.1; wait-status 0 3 15; sleep 5; preview $work/preview.png; quit"
if [ -n "$vdev_pid" ]; then
  kill -TERM "$vdev_pid" 2>/dev/null || true
  wait "$vdev_pid" 2>/dev/null || true
  echo "--- virtual device"
  tail -n 3 "$work/vdev.log"
fi
for f in camera.png preview.png sound.wav; do
  if [ -f "$work/$f" ]; then mkdir -p "$build/demo"; cp "$work/$f" "$build/demo/"; echo "saved $build/demo/$f"; fi
done
