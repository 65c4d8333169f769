#!/usr/bin/env bash
# The settings page in the real desktop program: under a virtual display with a tray, the page
# is driven over the web engine's remote debugging port by settings_page_e2e.mjs.
# Usage: settings_page_e2e_test.sh PROGRAM SCREENSHOT_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
modules=$here/../page/node_modules
if [[ ! -d $modules/playwright-core ]]; then
  echo "playwright-core is missing: run (cd tests/page && npm ci) first"
  exit 1
fi

work=$(mktemp -d)
display_pid='' trayer_pid=''
cleanup() {
  pkill -9 -f "^$work/app/" 2>/dev/null  # a program the driver could not end
  kill -9 $display_pid $trayer_pid 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The program runs from a folder of its own: config.json and its log sit next to it.
mkdir -p "$work/app" "$work/home" "$work/run"
chmod 700 "$work/run"
cp "$1" "$work/app/zemtra-proxy-gui"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
export QTWEBENGINE_DISABLE_SANDBOX=1  # CI runs as root; never set for users
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

source "$here/virtual_display.sh"
start_virtual_display "$work" || exit 1

ZEMTRA_E2E_PROGRAM=$work/app/zemtra-proxy-gui ZEMTRA_E2E_SHOTS=$2 ZEMTRA_E2E_MODULES=$modules \
  node --test "$here/settings_page_e2e.mjs"
status=$?
if ((status != 0)); then
  echo "--- program log"; cat "$work/app/zemtra-proxy-gui.log" 2>/dev/null
fi
exit $status
