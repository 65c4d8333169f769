#!/usr/bin/env bash
# The settings page in the real desktop program: under a virtual display with a tray, the page
# is driven over the web engine's remote debugging port by settings_page_e2e.mjs. It sees only
# the fonts of a fresh machine, those install-deps.sh --gui installs: every character the page
# may show must be in one of them, and the screenshots show what a new user sees.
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

# The fonts of a fresh machine, and nothing the tests' own packages brought (an emoji font).
mkdir -p "$work/fonts"
for package in $("$here/../../scripts/install-deps.sh" --print --gui | grep '^fonts-'); do
  files=$(dpkg -L "$package" 2>/dev/null | grep -E '\.(ttf|otf|ttc)$') || { echo "$package is missing: run scripts/install-deps.sh --gui"; exit 1; }
  ln -s $files "$work/fonts/"
done
cat >"$work/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>$work/fonts</dir>
  <cachedir>$work/fontconfig</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
EOF
export FONTCONFIG_FILE=$work/fonts.conf
missing=()
for code in $(python3 -c '
import pathlib, sys
found = {c for f in pathlib.Path(sys.argv[1]).iterdir() for c in f.read_text("utf-8") if ord(c) > 127}
print(" ".join("%x" % ord(c) for c in sorted(found)))' "$here/../../gui/frontend/dist"); do
  [[ -n $(fc-list ":charset=$code" family) ]] || missing+=("U+$code")
done
if ((${#missing[@]} > 0)); then
  echo "no font of install-deps.sh --gui draws ${missing[*]}, which the page uses"
  exit 1
fi

source "$here/virtual_display.sh"
start_virtual_display "$work" || exit 1

ZEMTRA_E2E_PROGRAM=$work/app/zemtra-proxy-gui ZEMTRA_E2E_SHOTS=$2 ZEMTRA_E2E_MODULES=$modules \
  node --test "$here/settings_page_e2e.mjs"
status=$?
if ((status != 0)); then
  echo "--- program log"; cat "$work/app/zemtra-proxy-gui.log" 2>/dev/null
fi
exit $status
