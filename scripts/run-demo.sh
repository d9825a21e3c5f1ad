#!/usr/bin/env bash
# The demo on a built tree: phone simulator, the library in the host tool, connected to the
# simulated phone by address. The camera and microphone are served by the device daemon into a
# private PipeWire (its own D-Bus session bus, pipewire and wireplumber), read back by real
# PipeWire clients: gst-launch-1.0 saves camera.png, pw-record saves sound.wav.
# With --files (or without PipeWire installed) the test device vdev writes the files itself.
# Everything started here is stopped by pid.
set -euo pipefail
build=${1:?build dir}
mode=${2:-pipewire}
# The library looks for phones on every network interface; the demo's phone is on loopback,
# so as root it runs in a network namespace of its own and touches no real interface.
if [ "$(id -u)" -eq 0 ] && [ -z "${ENGINE_DEMO_NETNS:-}" ] && command -v unshare >/dev/null; then
  export ENGINE_DEMO_NETNS=1
  exec unshare -n -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
if [ "$mode" = pipewire ]; then
  for p in dbus-daemon pipewire wireplumber gst-launch-1.0 pw-record; do
    if ! command -v "$p" >/dev/null; then
      echo "demo: $p is not installed (deps/devices.txt); using the file device instead"
      mode=--files
      break
    fi
  done
  [ -x "$build/devices/tovek-devices" ] || mode=--files
fi
work=$(mktemp -d)
pids=()
cleanup() {
  # Newest first: clients, then the daemon, then the desktop services.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
waitfor() {  # waitfor <seconds> <command...>: until the command succeeds
  local tries=$(($1 * 10)); shift
  while ! "$@" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
export TOVEK_DEVICE_DIR="$work/devices" TOVEK_SETTINGS_DIR="$work/settings" AVAHI_COMPAT_NOWARN=1
# No Android or iOS device takes part: a stand-in debug bridge and no usbmuxd.
export PATH="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/bin:$PATH" USBMUXD_SOCKET_ADDRESS="UNIX:$work/no-usbmuxd"
mkdir -p "$TOVEK_DEVICE_DIR"

device_pid=
if [ "$mode" = pipewire ]; then
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus"
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
  pids+=("$(sed -n 2p "$work/bus")")
  pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  waitfor 10 test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  "$build/devices/tovek-devices" --slots 0 >"$work/devices.log" 2>&1 &
  device_pid=$!
  pids+=($device_pid)
  waitfor 10 grep -q "pipewire connected" "$work/devices.log"
elif [ -x "$build/tools/vdev/vdev" ]; then
  mkfifo "$work/vdev.in"
  exec 3<>"$work/vdev.in"  # its commands; held open so that it runs until told to stop
  "$build/tools/vdev/vdev" --slots 0 --mode section --consumer on --png "$work/camera.png" --wav "$work/sound.wav" <&3 >"$work/vdev.log" 2>&1 &
  device_pid=$!
  pids+=($device_pid)
  sleep 1
fi
sim="$build/tools/phone-sim/phone-sim"
if [ -x "$sim" ]; then
  "$sim" --bind 127.0.0.1 --name "Demo phone" >"$work/sim.log" 2>&1 &
  pids+=($!)
  sleep 1
fi
host_run="open; active 0; connect 0 127.0.0.1; wait-status 0 3 15; sleep 5; preview $work/preview.png; quit"
if [ "$mode" = pipewire ]; then
  "$build/tools/host/engine-host" --run "$host_run" &
  host_pid=$!
  pids+=($host_pid)
  if waitfor 20 grep -q "pictures slot=0 flowing" "$work/devices.log"; then
    # A real PipeWire client opens the camera node "tovek-webcam" (the phone starts
    # streaming for it) and saves one picture, then records the microphone node.
    gst-launch-1.0 -q pipewiresrc target-object=tovek-webcam num-buffers=30 ! videoconvert \
      ! pngenc snapshot=true ! filesink location="$work/camera.png" || echo "demo: camera capture failed"
    timeout -s INT 3 pw-record --target tovek-webcam-audio --rate 48000 --channels 1 "$work/sound.wav" || true
  else
    echo "demo: no pictures reached the device daemon"
  fi
  wait "$host_pid" || true
  echo "--- device daemon"
  grep -E "consumer|pictures|size" "$work/devices.log" | tail -n 8 || true
else
  "$build/tools/host/engine-host" --run "$host_run"
  if [ -n "$device_pid" ]; then
    kill -TERM "$device_pid" 2>/dev/null || true
    wait "$device_pid" 2>/dev/null || true
    echo "--- virtual device"
    tail -n 3 "$work/vdev.log"
  fi
fi
for f in camera.png preview.png sound.wav; do
  if [ -f "$work/$f" ]; then mkdir -p "$build/demo"; cp "$work/$f" "$build/demo/"; echo "saved $build/demo/$f"; fi
done
