#!/usr/bin/env bash
# Starts the desktop program where a desktop session exists, the headless proxy elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x build/zemtra-proxy-gui ]]; then
  echo "desktop session found: starting build/zemtra-proxy-gui (tray icon and settings window)"
  exec build/zemtra-proxy-gui "$@"
fi
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "no desktop session (DISPLAY and WAYLAND_DISPLAY unset): starting the headless build/zemtra-proxy"
else
  echo "build/zemtra-proxy-gui was not built: starting the headless build/zemtra-proxy"
fi
exec build/zemtra-proxy
