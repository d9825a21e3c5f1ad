#!/bin/sh
# Installs the build into a temporary prefix, builds a C host against it with pkg-config only,
# checks that the library exports exactly what the header declares, and runs the host and the
# installed host tool.
# usage: installed_host_test.sh BUILD_DIR HOST_SOURCE [address|thread]
set -eu
build=$1
source=$2
sanitize=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" --component engine >"$tmp/install.log"
cmake --install "$build" --prefix "$tmp/prefix" --component dev >>"$tmp/install.log"
cmake --install "$build" --prefix "$tmp/prefix" --component tools >>"$tmp/install.log"
for tool in engine-host phone-sim vdev; do
  [ -x "$tmp/prefix/bin/$tool" ] || { echo "$tool was not installed"; exit 1; }
done
pc=$(find "$tmp/prefix" -name engine.pc)
[ -n "$pc" ] || { echo "engine.pc was not installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir engine)
includedir=$(pkg-config --variable=includedir engine)

case $sanitize in
  address) san="-fsanitize=address,undefined" ;;
  thread) san="-fsanitize=thread" ;;
  *) san="" ;;
esac
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic $san -o "$tmp/host" "$source" $(pkg-config --cflags --libs engine)
# The same header must also serve a C++ host.
printf '#include <engine/engine_api.h>\nint main() { EngineSurface* s = nullptr; return _GetBackBufferNoRef(&s) == ENGINE_S_OK ? 0 : 1; }\n' >"$tmp/host.cpp"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags engine) -fsyntax-only "$tmp/host.cpp"

nm -D --defined-only "$libdir/libengine.so" | awk '{print $3}' | sort >"$tmp/exported"
sed -n 's/^ENGINE_EXPORT [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' \
  "$includedir/engine/engine_api.h" | sort >"$tmp/declared"
if ! diff "$tmp/declared" "$tmp/exported"; then
  echo "exported names differ from the header (< header, > library)"
  exit 1
fi
grep -qx _GetBackBufferNoRef "$tmp/exported" && grep -qx EInitialize "$tmp/exported" ||
  { echo "exports not found"; exit 1; }

# A program that loads the library runs in a network namespace of its own (when we may make
# one). The library asks adb for phones, and adb leaves a server running: the one started there
# is stopped after.
isolated() {
  if [ "$(id -u)" -ne 0 ]; then "$@"; return; fi
  unshare -n sh -c 'ip link set lo up; "$@"; status=$?
    command -v adb >/dev/null && adb kill-server >/dev/null 2>&1; exit $status' isolated "$@"
}

mkdir "$tmp/settings" "$tmp/devices"
export TOVEK_SETTINGS_DIR="$tmp/settings" TOVEK_DEVICE_DIR="$tmp/devices"
LD_LIBRARY_PATH="$libdir" isolated "$tmp/host"

# The installed host tool loads the library installed beside it, not the one in the build tree.
out=$(isolated "$tmp/prefix/bin/engine-host" --run "quit")
loaded=$(echo "$out" | sed -n 's/^library //p')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libengine.so.1")" ] ||
  { echo "installed engine-host did not load the installed library:"; echo "$out"; exit 1; }
