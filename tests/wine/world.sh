# The Windows test world under Wine, for the end-to-end cases (sourced by wine_e2e.sh).
# Every case runs in a network namespace of its own with a private Wine prefix and its own
# X server; each process it starts is stopped by its pid when the case ends.
#
# Needs in the environment: WORLD_BIN (engine.dll, engine-host.exe, win-camera.exe and the
# DLLs they load), WORLD_ADB_DIR (the fake adb.exe), WORLD_DNSSD_DIR (the test dnssd.dll),
# WORLD_PHONE_SIM (the Linux phone simulator); WORLD_DLLS, a folder of more DLLs.

world_pids=()
world_dir=

fail() {
  echo "FAIL: $*"
  for f in "$world_dir"/*.out; do
    [ -f "$f" ] || continue
    echo "---- $(basename "$f")"
    tail -n 60 "$f"
  done
  exit 1
}

world_cleanup() {
  local p
  for p in "${world_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${world_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$world_dir" ] || return 0
  # The prefix's own server, started by this case's first Wine process.
  if [ -d "$world_dir/prefix" ]; then WINEPREFIX=$world_dir/prefix wineserver -k 2>/dev/null || true; fi
  rm -rf "$world_dir"
}

# Runs the rest of the case inside a new network namespace with loopback up.
world_enter_namespace() {  # world_enter_namespace SCRIPT ARGS...
  if [ -z "${WORLD_IN_NAMESPACE:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "needs a network namespace of its own (run as root)"
      exit 77
    fi
    WORLD_IN_NAMESPACE=1 exec unshare -n bash "$@"
  fi
  ip link set lo up
}

world_start() {
  for v in WORLD_BIN WORLD_ADB_DIR WORLD_DNSSD_DIR WORLD_PHONE_SIM; do
    [ -n "${!v:-}" ] || fail "$v is not set"
  done
  [ -x "$WORLD_PHONE_SIM" ] || fail "no phone simulator at $WORLD_PHONE_SIM (build the Linux tree first)"
  world_dir=$(mktemp -d /tmp/engine-wine-XXXXXX)
  trap world_cleanup EXIT
  trap 'echo "FAIL: a command failed at ${BASH_SOURCE[0]}:$LINENO"' ERR
  export WINEPREFIX=$world_dir/prefix WINEDEBUG=-all WINEARCH=win32
  # No Mono or Gecko installers: nothing here needs them.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export AVAHI_COMPAT_NOWARN=1
  # Our X server, on a display number it picks itself; servers started side by side may
  # reach for the same number, and the loser ends: it is started again.
  local attempt xvfb waited
  for attempt in 1 2 3; do
    Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x1024x24 5>"$world_dir/display" >"$world_dir/xvfb.out" 2>&1 &
    xvfb=$!
    world_pids+=($xvfb)
    waited=0
    while [ $waited -lt 200 ] && kill -0 "$xvfb" 2>/dev/null && ! grep -Eq '^[0-9]+$' "$world_dir/display"; do
      sleep 0.1
      waited=$((waited + 1))
    done
    grep -Eq '^[0-9]+$' "$world_dir/display" && break
  done
  grep -Eq '^[0-9]+$' "$world_dir/display" || fail "Xvfb gave no display"
  export DISPLAY=:$(head -1 "$world_dir/display")
  wineboot -i >"$world_dir/wineboot.log" 2>&1 || fail "wineboot failed"
  # Windows programs find engine.dll and the libraries beside it on this path.
  WINEPATH="$(winepath -w "$WORLD_BIN")"
  if [ -n "${WORLD_DLLS:-}" ]; then WINEPATH="$WINEPATH;$(winepath -w "$WORLD_DLLS")"; fi
  export WINEPATH
  export HOST_LIBRARY
  HOST_LIBRARY="$(winepath -w "$WORLD_BIN/engine.dll")"
  world_install_devices
}

# Slot 0's camera device (the same driver serves it), listed as the enumerator shows it;
# without it the library takes the section or fails.
world_add_camera_device() {
  local key='HKCR\CLSID\{65E8773D-8F56-11D0-A3B9-00A0C9223196}\Instance\TovekWebcam'
  wine reg add "$key" /v FriendlyName /t REG_SZ /d "Tovek Webcam" /f >/dev/null 2>&1 || fail "reg add"
  wine reg add "$key" /v DevicePath /t REG_SZ /d '\\.\TovekWebcam' /f >/dev/null 2>&1 || fail "reg add"
}

# The test world's driver (slot 0's microphone and camera); the microphone is listed in the
# capture category under its name with its device path, as the enumerator shows real devices.
world_install_devices() {
  local key='HKCR\CLSID\{65E8773D-8F56-11D0-A3B9-00A0C9223196}\Instance\TovekWebcamAudio'
  cp "$WORLD_BIN/tovekdev.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/" || fail "no device driver"
  wine reg add "$key" /v FriendlyName /t REG_SZ /d "Tovek Webcam Audio" /f >/dev/null 2>&1 || fail "reg add"
  wine reg add "$key" /v DevicePath /t REG_SZ /d '\\.\TovekWebcamAudio' /f >/dev/null 2>&1 || fail "reg add"
  wine sc create tovekdev type= kernel start= demand binPath= 'C:\windows\system32\drivers\tovekdev.sys' \
    >"$world_dir/sc.log" 2>&1 </dev/null || fail "the device driver cannot be registered"
  # Wine's service manager starts a service made in its current run only after it begins
  # anew: end this prefix's server (ours alone) and with it the service manager.
  wineserver -k || true
  # The services, the driver's host among them, live only while some program runs.
  # Started first, so that the service manager and the driver's host inherit nothing of
  # the commands below.
  start keeper wine cmd
  expect_line keeper '^Microsoft' 30
  wine sc start tovekdev >>"$world_dir/sc.log" 2>&1 </dev/null || true
  wine sc query tovekdev >"$world_dir/sc-query.log" 2>&1 </dev/null || true
  grep -q RUNNING "$world_dir/sc-query.log" ||
    fail "the device driver did not start: $(cat "$world_dir/sc.log" "$world_dir/sc-query.log")"
}

# Adds a folder of Windows programs or libraries to the search path of what starts later.
world_add_path() { WINEPATH="$(winepath -w "$1");$WINEPATH"; }

# wait_for_file_text FILE REGEX SECONDS: until a line of FILE matches (extended regex).
wait_for_file_text() {
  local file=$1 regex=$2 seconds=$3 end
  end=$(( $(date +%s%N) / 1000000 + seconds * 1000 ))
  while [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ]; do
    if [ -f "$file" ] && grep -Eq -- "$regex" "$file"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# expect_line NAME REGEX SECONDS: the process NAME printed a matching line in time (or
# had printed it before it ended).
expect_line() {
  local name=$1 regex=$2 seconds=$3 pid end
  eval "pid=\${world_pid_$name:-}"
  end=$(( $(date +%s%N) / 1000000 + seconds * 1000 ))
  while [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ]; do
    if [ -f "$world_dir/$name.out" ] && grep -Eq -- "$regex" "$world_dir/$name.out"; then return 0; fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -Eq -- "$regex" "$world_dir/$name.out" 2>/dev/null && return 0
      fail "$name ended without a line matching /$regex/"
    fi
    sleep 0.1
  done
  fail "$name printed no line matching /$regex/ within $seconds s"
}

# start NAME COMMAND...: starts a process with its standard input on a pipe the case writes
# with `say NAME TEXT` and its output in NAME.out.
start() {
  local name=$1; shift
  # A name used again starts afresh.
  rm -f "$world_dir/$name.in" "$world_dir/$name.out"
  mkfifo "$world_dir/$name.in"
  "$@" <"$world_dir/$name.in" >"$world_dir/$name.out" 2>&1 &
  world_pids+=($!)
  eval "world_pid_$name=$!"
  # Held open so the process never sees the end of its input until the case ends.
  local fd
  exec {fd}>"$world_dir/$name.in"
  eval "world_fd_$name=$fd"
}

say() {
  local name=$1; shift
  local fd
  eval "fd=\$world_fd_$name"
  printf '%s\n' "$*" >&"$fd"
}

# stop NAME [SECONDS]: asks nicely through "quit", then ends it by its pid.
stop() {
  local name=$1 seconds=${2:-10} pid end
  eval "pid=\$world_pid_$name"
  say "$name" quit 2>/dev/null || true
  end=$(( $(date +%s) + seconds ))
  while kill -0 "$pid" 2>/dev/null && [ "$(date +%s)" -lt "$end" ]; do sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

start_sim() { start sim "$WORLD_PHONE_SIM" --bind 127.0.0.1 --name "Sim phone" "$@"; expect_line sim '^ready' 10; }
start_camera() {
  start camera wine "$WORLD_BIN/win-camera.exe" --stats-interval 0.5 --microphone '\\.\TovekWebcamAudio' "$@"
  expect_line camera '^ready ' 60
}
start_host() { start host wine "$WORLD_BIN/engine-host.exe" --library "$HOST_LIBRARY"; expect_line host '^ready' 60; }

# The value of key=value in the newest line of NAME.out that starts with PREFIX.
field() {
  grep -E "^$2" "$world_dir/$1.out" | tail -1 | tr -d '\r' | tr ' ' '\n' | sed -n "s/^$3=//p"
}

# wait_field NAME PREFIX KEY MIN SECONDS: until NAME's newest PREFIX line has KEY >= MIN.
wait_field() {
  local name=$1 prefix=$2 key=$3 min=$4 seconds=$5 end n
  end=$(( $(date +%s) + seconds ))
  while [ "$(date +%s)" -lt "$end" ]; do
    n=$(field "$name" "$prefix" "$key")
    [ -n "$n" ] && [ "$n" -ge "$min" ] && return 0
    sleep 0.2
  done
  fail "$name: $key stayed below $min for $seconds s"
}

# wait_numbered MIN SECONDS: until the camera has read at least MIN numbered pictures.
wait_numbered() { wait_field camera stats numbered "$1" "$2"; }
