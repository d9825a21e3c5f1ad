#!/usr/bin/env bash
# Builds the Debian packages (libengine1, libengine-dev, tovek-devices, tovek-webcam) with
# cpack, checks each with lintian (no errors; warnings are fixed or explained by an override
# line in packaging/lintian/), installs them with apt-get, runs the installed application's
# smoke test, builds a small C host against the installed -dev package with pkg-config, and
# removes the packages again. As root (it installs packages); CI calls it from scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PACKAGE_BUILD_DIR:-$root/build/package}
jobs=${JOBS:-$(nproc)}
packages=(libengine1 libengine-dev tovek-devices tovek-webcam)
# The packages are installed system-wide: a second check on this machine (another clone's CI)
# waits until the first is done. The lock is held by flock itself (-o), so that nothing this
# script starts can keep it.
lock=/var/lock/engine-package-check.lock
if [ "${ENGINE_PACKAGE_LOCK:-}" != "$lock" ]; then
  flock -n "$lock" true || echo "== waiting for another package check on this machine"
  exec env ENGINE_PACKAGE_LOCK="$lock" flock -o "$lock" bash "$0" "$@"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: needs root (it installs the packages)" >&2
  exit 1
fi

# The distribution's hardening flags, all of them (bindnow too), as a package build gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DENGINE_PACKAGE=ON -DENGINE_WERROR=ON -DBUILD_TESTING=OFF -DENGINE_BUILD_TOOLS=OFF \
  -DENGINE_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)

# Runs a program that loads the library in a network namespace of its own. The library asks
# adb for phones, and adb leaves a server running: the one started there is stopped after.
isolated() {
  unshare -n sh -c 'ip link set lo up; "$@"; status=$?
    command -v adb >/dev/null && adb kill-server >/dev/null 2>&1; exit $status' isolated "$@"
}

work=$(mktemp -d /tmp/package-check.XXXXXX)
installed=
cleanup() {
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
for p in "${packages[@]}"; do
  deb=$(ls "$build"/"${p}"_*.deb)
  cp "$deb" "$work/"
  echo "== lintian $p"
  # Errors fail the check; the warnings left are printed (each one is overridden with its
  # reason in packaging/lintian/<package>, so none should appear).
  lintian --fail-on error,warning --tag-display-limit 0 "$deb"
done

echo "== apt-get install"
(cd "$work" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./*.deb >/dev/null)
installed=1

echo "== smoke test of the installed application"
grep -qx 'ExecStart=/usr/bin/tovek-devices' /usr/lib/systemd/user/tovek-devices.service
# It loads the library, which looks for phones: in a network namespace of its own.
out=$(HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work TOVEK_DEVICE_DIR=$work/devices \
      QT_QPA_PLATFORM=offscreen isolated /usr/bin/tovek-webcam --smoke-test 2>/dev/null)
echo "$out"
grep -qx "library /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libengine.so.1.*" <<<"$out"
grep -qx 'daemon /usr/bin/tovek-devices' <<<"$out"
grep -qx ok <<<"$out"

echo "== a C host built with pkg-config engine"
cat >"$work/host.c" <<'HOST'
#include <engine/engine_api.h>
#include <stdio.h>

static int opened = 1;
static void onStatus(int32_t slot, int32_t value) {
  if (slot == 0) opened = value;
}

int main(void) {
  EInitialize(1, onStatus);
  int32_t slot = EOpen();
  /* No device daemon runs here: the slot reports that it has no virtual device. */
  printf("slot %d open result %d\n", slot, opened);
  EUninitialize(0);
  return slot == 0 && opened < 0 ? 0 : 1;
}
HOST
cc -Wall -Werror "$work/host.c" $(pkg-config --cflags --libs engine) -o "$work/host"
TOVEK_DEVICE_DIR=$work/devices TOVEK_SETTINGS_DIR=$work/settings isolated "$work/host"

echo "== apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
installed=
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "package-check: $p is still installed" >&2
    exit 1
  fi
done
echo "package-check: ok"
