#!/usr/bin/env bash
# Takes docs/screenshot.png: the application's window streaming the simulated phone, drawn by
# Qt's X11 platform on an Xvfb display. Needs a built tree (default build/plain) and root for
# the network namespace the test process makes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/plain}
out=${APP_SCREENSHOT:-$root/docs/screenshot.png}
mkdir -p "$(dirname "$out")"
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb APP_SCREENSHOT="$out" \
  "$build/app/tests/app_test" writesTheScreenshot
echo "screenshot: $out"
