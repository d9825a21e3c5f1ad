#!/usr/bin/env bash
# End to end under Wine: the library inside engine-host.exe, the camera side of the shared
# section, the Linux phone simulator on the same loopback and the stand-ins for adb and
# Bonjour.   wine_e2e.sh CASE   (CASE is one of the functions case_* below)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/world.sh"
world_enter_namespace "$0" "$@"
world_start

phone_id=0123456789abcdef0123456789abcdef

# A phone reached by its address streams into the section and its sound into the
# microphone; when it goes, the slot falls back
# to choosing and the camera keeps getting (unnumbered) idle pictures.
case_connect_address() {
  start_camera --width 640 --height 360 --layout 1
  start_sim
  start_host
  say host open
  expect_line host '^status slot=0 value=0' 30
  expect_line camera '^producer attached=1' 10
  say host "connect 0 127.0.0.1"
  expect_line host '^status slot=0 value=3' 20
  expect_line host 'name="Sim phone \[WiFi\]" current=1' 10
  wait_numbered 60 30
  [ "$(field camera stats outoforder)" = 0 ] || fail "pictures out of order"
  [ "$(field camera stats width)" = 640 ] || fail "camera width"
  # Audio reached the microphone device: each packet's 960 samples in one write, a backlog
  # may drop some of them.
  local writes bytes line
  line=$(grep '^stats ' "$world_dir/camera.out" | tail -1 | tr -d '\r')
  writes=$(echo "$line" | tr ' ' '\n' | sed -n 's/^audio_writes=//p')
  bytes=$(echo "$line" | tr ' ' '\n' | sed -n 's/^audio_bytes=//p')
  [ -n "$writes" ] && [ "$writes" -gt 0 ] || fail "no audio reached the microphone"
  [ "$bytes" -le $((writes * 1920)) ] && [ "$bytes" -gt $((writes * 1920 * 9 / 10)) ] ||
    fail "audio: $bytes bytes in $writes writes"
  stop sim
  expect_line host '^status slot=0 value=0' 20
  # One more report, so pictures already on their way are counted.
  local pictures
  pictures=$(field camera stats pictures)
  wait_field camera stats pictures $((pictures + 1)) 5
  local numbered
  numbered=$(field camera stats numbered)
  pictures=$(field camera stats pictures)
  wait_field camera stats pictures $((pictures + 10)) 10
  [ "$(field camera stats numbered)" = "$numbered" ] || fail "numbered pictures kept coming after the phone left"
}

# The idle picture drawn with GDI: the animation above the middle, the text band below it,
# where they are on Linux (for 640 x 360: animation within x 254..385, y 80..165; text from
# y 180 within the 50-row band, centred).
case_idle_picture() {
  local layout
  for layout in 0 1; do
    start_camera --width 640 --height 360 --layout "$layout"
    start_host
    say host open
    expect_line host '^status slot=0 value=0' 30
    wait_for_file_text "$world_dir/camera.out" '^stats pictures=[1-9]' 20 || fail "no idle picture (layout $layout)"
    say camera idle
    expect_line camera '^idle ' 10
    local line
    line=$(grep '^idle ' "$world_dir/camera.out" | tail -1)
    python3 - "$line" "$layout" <<'PY' || fail "idle picture misplaced: $line"
import sys
line, layout = sys.argv[1], sys.argv[2]
parts = dict(p.split("=") for p in line.split()[1:])
anim = [int(v) for v in parts["anim"].split(",")]
text = [int(v) for v in parts["text"].split(",")]
ok = True
# Inside the animation's 132 x 86 rectangle, and filling most of it.
ok &= 254 <= anim[0] and anim[2] <= 385 and 80 <= anim[1] and anim[3] <= 165
ok &= anim[2] - anim[0] > 60 and anim[3] - anim[1] > 30
# The text: inside its band, centred, of a plausible width for 21 characters.
ok &= 180 <= text[1] and text[3] < 230
ok &= abs((text[0] + text[2]) / 2 - 320) <= 8 and 80 <= text[2] - text[0] <= 400
print(("ok " if ok else "bad ") + "layout " + layout, anim, text)
sys.exit(0 if ok else 1)
PY
    stop host
    stop camera
  done
}

# The preview presenter on Direct3D 9: the host reads the back buffer and finds the phone's
# picture in it (the test picture's colour bars, not black).
case_preview() {
  start_camera
  start_sim
  start_host
  say host open
  expect_line host '^status slot=0 value=0' 30
  say host "active 0"
  say host "preview-size 640 360"
  say host "connect 0 127.0.0.1"
  expect_line host '^status slot=0 value=3' 20
  wait_numbered 10 30
  local png
  png=$(winepath -w "$world_dir/preview.png")
  say host "preview $png"
  expect_line host '^(preview|error preview)' 20
  grep -q '^preview .* 640x360' "$world_dir/host.out" || fail "preview not saved"
  python3 "$here/png_colours.py" "$world_dir/preview.png" 6 || fail "the preview does not show the phone's picture"
}

# The first failure lands in the registry: with no camera side (no section, no camera
# device; the microphone is there) the slot cannot be set up. The next phone that connects
# receives the record, which is then deleted.
case_error_record() {
  # The debug bridge is there (with no phone), so its absence is not the first failure.
  world_add_path "$WORLD_ADB_DIR"
  mkdir -p "$world_dir/adb"
  printf 'List of devices attached\r\n\r\n' >"$world_dir/adb/devices"
  export FAKE_ADB_DIR
  FAKE_ADB_DIR=$(winepath -w "$world_dir/adb")
  start_host
  say host open
  expect_line host '^status slot=0 value=-3' 30
  stop host
  local value
  value=$(wine reg query 'HKCU\Software\Tovek\webcam' /v erd 2>&1 | tr -d '\r' || true)
  echo "$value"
  # The camera device of slot 0 cannot be opened; the devices were enumerated.
  echo "$value" | grep -Eq 'erd[[:space:]]+REG_SZ[[:space:]]+we:s\.C0E[0-9]+D0:355$' ||
    fail "no error record in the registry: $value"
  local record
  record=$(echo "$value" | grep -Eo 'we:s\.C0E[0-9]+D0:355')
  start_camera
  start_sim
  start_host
  say host open
  say host "connect 0 127.0.0.1"
  expect_line host '^status slot=0 value=3' 20
  expect_line sim "recv ErrorReport $record" 10
  stop host
  value=$(wine reg query 'HKCU\Software\Tovek\webcam' /v erd 2>&1 | tr -d '\r' || true)
  if echo "$value" | grep -q 'REG_SZ'; then fail "the record stayed after a phone collected it: $value"; fi
}

# A phone published through Bonjour (the test's dnssd.dll, in the folder the installer's
# registry entry names) is found, chosen and streams.
case_dnssd() {
  wine reg add 'HKLM\Software\Apple Inc.\Bonjour' /v InstallDir /t REG_SZ \
    /d "$(winepath -w "$WORLD_DNSSD_DIR")" /f >/dev/null 2>&1 || fail "reg add"
  export TEST_DNSSD_PHONE="${phone_id}Sim;127.0.0.1;4699"
  export TEST_DNSSD_LOG
  TEST_DNSSD_LOG=$(winepath -w "$world_dir/dnssd.out")
  start_camera
  start_sim --id "$phone_id" --stream-port 4699
  start_host
  say host open
  expect_line host '^status slot=0 value=3' 30
  expect_line host 'name="Sim phone \[WiFi\]" current=1' 10
  expect_line dnssd '^loaded' 1
  expect_line dnssd '^browse _tovekwebcam\._tcp' 1
  expect_line dnssd "^resolve ${phone_id}Sim" 1
  wait_numbered 30 30
}

# An Android phone behind the debug bridge (the fake adb.exe): listed, forwarded, probed,
# chosen and streamed; the serial stays one argument whatever it holds, and the forwards go
# when the library ends.
case_adb() {
  world_add_path "$WORLD_ADB_DIR"
  mkdir -p "$world_dir/adb"
  printf 'List of devices attached\r\nR58M123 ; reboot\tdevice\r\n\r\n' >"$world_dir/adb/devices"
  export FAKE_ADB_DIR
  FAKE_ADB_DIR=$(winepath -w "$world_dir/adb")
  start_camera
  start_sim --info-port 4600 --stream-port 4699
  start_host
  say host open
  expect_line host '^status slot=0 value=3' 30
  expect_line host 'name="Sim phone \[USB\]" current=1' 10
  wait_numbered 30 30
  stop host 20
  local log=$world_dir/adb/log
  grep -qF '<-s><R58M123 ; reboot><forward><tcp:4600><tcp:4697>' "$log" || fail "no info forward: $(cat "$log")"
  grep -qF '<-s><R58M123 ; reboot><forward><tcp:4699><tcp:4699>' "$log" || fail "no stream forward: $(cat "$log")"
  grep -qF '<-s><R58M123 ; reboot><forward><--remove><tcp:4600>' "$log" || fail "info forward kept: $(cat "$log")"
  grep -qF '<-s><R58M123 ; reboot><forward><--remove><tcp:4699>' "$log" || fail "stream forward kept: $(cat "$log")"
  # The server was running before the library came: it is the user's and stays.
  if grep -qF '<kill-server>' "$log"; then fail "the user's bridge server was stopped: $(cat "$log")"; fi
}

# No section: the library takes the camera device, found by the device enumerator, drives it
# with its control codes (start, status, one frame call per picture) and the pictures that
# arrive there carry their frame numbers in order; idle pictures follow when the phone goes.
case_device_path() {
  world_add_camera_device
  start_camera --device '\\.\TovekWebcam' --width 640 --height 360 --layout 1
  start_sim
  start_host
  say host open
  expect_line host '^status slot=0 value=0' 30
  say host "connect 0 127.0.0.1"
  expect_line host '^status slot=0 value=3' 20
  wait_numbered 30 30
  [ "$(field camera stats outoforder)" = 0 ] || fail "pictures out of order"
  [ "$(field camera stats width)" = 640 ] || fail "camera width"
  wait_field camera stats audio_writes 1 10
  stop sim
  expect_line host '^status slot=0 value=0' 20
  local numbered pictures
  pictures=$(field camera stats pictures)
  wait_field camera stats pictures $((pictures + 1)) 5
  numbered=$(field camera stats numbered)
  pictures=$(field camera stats pictures)
  wait_field camera stats pictures $((pictures + 10)) 10
  [ "$(field camera stats numbered)" = "$numbered" ] || fail "numbered pictures kept coming after the phone left"
}

# The host tool reads a real Direct3D 9 render target back (default pool, not lockable) and
# saves it with its colours in place: a library of the test's own paints four bands.
case_host_reads_direct3d_surface() {
  [ -n "${WORLD_SURFACE_LIBRARY:-}" ] || fail "WORLD_SURFACE_LIBRARY is not set"
  HOST_LIBRARY=$(winepath -w "$WORLD_SURFACE_LIBRARY")
  start_host
  say host "preview $(winepath -w "$world_dir/surface.png")"
  expect_line host '^(preview|error preview)' 30
  grep -q '^preview .* 320x180' "$world_dir/host.out" || fail "surface not saved"
  python3 "$here/png_colours.py" "$world_dir/surface.png" 4 \
    --at 40,90=255,0,0 --at 120,90=0,255,0 --at 200,90=0,0,255 --at 280,90=255,255,0 ||
    fail "the saved surface is not what was painted"
}

"case_$1"
if [ -f "$world_dir/camera.out" ]; then echo "camera: $(grep '^stats ' "$world_dir/camera.out" | tail -1)"; fi
echo "PASS: $1"
