#!/bin/sh
# Runs a Windows test program under Wine: wine-run.sh <prefix> <dll folder> <program> [args].
# Every run has a network namespace of its own (loopback only) and a Wine server of its own
# inside it: Wine's server makes the sockets, so the server is what must live in the
# namespace. The prefix (ENGINE_WINEPREFIX overrides it; one fresh prefix per run of the suite)
# is made on first use and serves as the template: each run sees a copy-on-write view of it,
# dropped when the run ends.
set -eu
prefix=${ENGINE_WINEPREFIX:-$1}
dlls=$2
shift 2
if [ -z "${ENGINE_WINE_RUN_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "wine-run.sh: needs a network namespace of its own (run as root)" >&2
    exit 77
  fi
  # Parallel tests make the prefix once, and none looks at it before it is whole; its server
  # ends with the setup.
  mkdir -p "$(dirname "$prefix")"
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    flock "$prefix.lock" unshare -n sh -c \
    '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }' >/dev/null 2>&1
  ENGINE_WINE_RUN_INSIDE=$prefix exec unshare -n -m sh "$0" "$prefix" "$dlls" "$@"
fi

# Inside the run's own network and mount namespaces.
ip link set lo up
# A crash ends the program (no debugger waiting for someone to attach). ENGINE_DLL_OVERRIDES adds
# a test's own entries, e.g. a stand-in system DLL beside it loaded as native.
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}${ENGINE_DLL_OVERRIDES:+;$ENGINE_DLL_OVERRIDES}"
export WINEPATH="$dlls${WINEPATH:+;$WINEPATH}"
run=$(mktemp -d /tmp/engine-wine-run.XXXXXX)
mkdir "$run/upper" "$run/work" "$run/prefix"
mount -t overlay overlay -o "lowerdir=$prefix,upperdir=$run/upper,workdir=$run/work" "$run/prefix"
export WINEPREFIX="$run/prefix"
status=0
wine "$@" || status=$?
# The run's server is ours alone; it goes with the run.
wineserver -k 2>/dev/null || true
umount "$run/prefix" 2>/dev/null || true
rm -rf "$run"
exit $status
