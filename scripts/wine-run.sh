#!/bin/sh
# Runs a Windows test program under Wine: wine-run.sh <prefix> <dll folder> <program> [args].
# The prefix is made on first use; ENGINE_WINEPREFIX overrides it (one fresh prefix per run).
set -eu
prefix=${ENGINE_WINEPREFIX:-$1}
dlls=$2
shift 2
# A crash ends the program (no debugger waiting for someone to attach). ENGINE_DLL_OVERRIDES adds
# a test's own entries, e.g. a stand-in system DLL beside it loaded as native.
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}${ENGINE_DLL_OVERRIDES:+;$ENGINE_DLL_OVERRIDES}"
export WINEPATH="$dlls${WINEPATH:+;$WINEPATH}"
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Parallel tests make the prefix once.
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }' >/dev/null 2>&1
fi
exec wine "$@"
