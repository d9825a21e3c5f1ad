#!/bin/sh
# cmake --install of the Windows build into a fresh prefix gives a folder a host can use: the
# export host copied beside the installed engine.dll loads it and finds every export, with
# nothing of the build tree on the search path.
# usage: installed_dll_test.sh BUILD_DIR WINE_RUN WINE_PREFIX EXPORT_HOST
set -eu
build=$1 wine_run=$2 wine_prefix=$3 host=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/installed" >"$tmp/install.log"
bin=$tmp/installed/bin
[ -f "$bin/engine.dll" ] || { cat "$tmp/install.log"; echo "no engine.dll installed"; exit 1; }
cp "$host" "$bin/"
cd "$tmp"
WINEPATH='' sh "$wine_run" "$wine_prefix" '' "$bin/$(basename "$host")" "$bin/engine.dll"
