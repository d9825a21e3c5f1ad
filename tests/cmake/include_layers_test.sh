#!/bin/sh
# The layer check passes on the sources as they are, and fails on a tree where a lower layer
# includes from api/, naming the file, while engine/ may still take the public header.
# usage: include_layers_test.sh SOURCE_DIR LAYERS (semicolon-separated, bottom up)
set -eu
root=$1 layers=$2
check=$(dirname "$0")/check_layers.cmake
cmake -DSRC="$root/src" "-DLAYERS=$layers" -P "$check"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/output" "$tmp/src/engine" "$tmp/src/host"
printf '#include "host/host_sink.h"\n#include "api/host_sink.h"\n' >"$tmp/src/output/reaches_up.cpp"
printf '#include "api/engine_api.h"\n' >"$tmp/src/engine/public_header.h"
if cmake -DSRC="$tmp/src" "-DLAYERS=$layers" -P "$check" >"$tmp/out" 2>&1; then
  echo "FAIL: an include from output/ into api/ was let through"
  exit 1
fi
grep -q 'output/reaches_up.cpp includes api/host_sink.h' "$tmp/out" || { cat "$tmp/out"; exit 1; }
if grep -q 'public_header.h' "$tmp/out"; then
  echo "FAIL: engine/ may include the public header"
  cat "$tmp/out"
  exit 1
fi
