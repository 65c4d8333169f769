#!/usr/bin/env bash
# The desktop program as installed: a staged `cmake --install` into a scratch prefix, started
# from another working directory by a user without a config.json beside the program. Its
# settings and log live in the user's XDG folders, saved privately; the file browser opens the
# folder really used; the installed files are where a desktop and systemd look for them.
# Usage: installed_program_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
source "$here/program_checks.sh"
health() { curl -s -o /dev/null -m 2 "http://127.0.0.1:$1/health"; }
mode_of() { stat -c %a "$1"; }
page_eval() {  # page_eval SCRIPT: the script's result in the program's page, as JSON
  ZEMTRA_E2E_MODULES=$modules timeout 60 node "$here/page_eval.mjs" "$cdp" "$1"
}
save_port() {  # save_port PORT: the page's Save with that port; its result as JSON
  page_eval "return await (await import('./runtime.js')).call('main.ProxyApp.SaveConfig',
    {host: '127.0.0.1', port: $1, upstreams: {default: 'http://127.0.0.1:9'}}).catch((e) => 'error: ' + e.message)"
}

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi

echo "== the installed files"
for path in bin/zemtra-proxy bin/zemtra-proxy-gui share/applications/zemtra-proxy.desktop \
            share/icons/hicolor/scalable/apps/zemtra-proxy.svg lib/systemd/user/zemtra-proxy.service; do
  check "$path" test -f "$prefix/$path"
done
for size in 16 32 48 64 128 256; do
  check "the ${size}px icon is a ${size}px PNG" \
    bash -c "file '$prefix/share/icons/hicolor/${size}x${size}/apps/zemtra-proxy.png' | grep -q 'PNG image data, $size x $size'"
done
check "no icon outside the theme" test ! -e "$prefix/share/pixmaps"
check "the user unit starts the installed program on the user's config.json" \
  grep -qxF "ExecStart=$prefix/bin/zemtra-proxy --config %h/.config/zemtra-proxy/config.json" \
  "$prefix/lib/systemd/user/zemtra-proxy.service"
check "the launcher names the icon by its theme name" grep -qx 'Icon=zemtra-proxy' "$prefix/share/applications/zemtra-proxy.desktop"

# A user of its own, started from a folder that is neither home nor the program's.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY QT_QPA_PLATFORM
export QTWEBENGINE_DISABLE_SANDBOX=1  # CI runs as root; never set for users
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/elsewhere" "$work/bin"
chmod 700 "$XDG_RUNTIME_DIR"
# The file browser: without a session bus the program starts xdg-open, which records its word.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

source "$here/virtual_display.sh"
start_virtual_display "$work" || exit 1
pids+=("$display_pid" "$trayer_pid")

config_dir=$HOME/.config/zemtra-proxy
config=$config_dir/config.json
log=$HOME/.local/state/zemtra-proxy/zemtra-proxy-gui.log
port=$(free_port)
mkdir -p "$config_dir"
printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"http://127.0.0.1:9"}}\n' "$port" >"$config"

echo "== started from another folder"
cdp=$(free_port)
(cd "$work/elsewhere" && QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$cdp exec "$prefix/bin/zemtra-proxy-gui") \
  >"$work/program.out" 2>&1 &
app=$!
pids+=("$app")
check "it reads the user's config.json" wait_for 30 health "$port"
check "its log is in the user's state folder" wait_for 5 grep -qF "Zemtra-proxy on http://127.0.0.1:$port" "$log"
check "whose folder is the user's alone" test "$(mode_of "$(dirname "$log")")" = 700
check "nothing lands in the working directory" test -z "$(ls -A "$work/elsewhere")"
check "nor beside the program" test -z "$(ls "$prefix/bin" | grep -v '^zemtra-proxy\(-gui\)\?$')"

echo "== Save"
new_port=$(free_port)
result=$(save_port "$new_port")
check "Save succeeds ($result)" test "$result" = '{"value":null}'
check "into the user's config.json" grep -qF "\"port\": $new_port" "$config"
check "written for the user alone" test "$(mode_of "$config")" = 600
check "the proxy moved to the saved port" wait_for 10 health "$new_port"
check "the working directory still holds nothing" test -z "$(ls -A "$work/elsewhere")"

echo "== Show config.json"
page_eval "return (await import('./runtime.js')).call('main.ProxyApp.OpenConfigFolder')" >/dev/null
check "the file browser opens the folder really used" wait_for 5 grep -qxF "$config_dir" "$work/opened"

echo "== a link planted at config.json"
echo "not to be touched" >"$work/victim"
rm "$config"
ln -s "$work/victim" "$config"
result=$(save_port "$new_port")
check "Save succeeds ($result)" test "$result" = '{"value":null}'
check "config.json is a file of its own now" test ! -L "$config" -a -f "$config"
check "the link's target is untouched" grep -qx "not to be touched" "$work/victim"

echo "== a linked folder"
mv "$config_dir" "$work/real-folder"
ln -s "$work/real-folder" "$config_dir"
result=$(save_port "$new_port")
check "Save is refused with the reason ($result)" \
  test "$result" = "{\"value\":\"error: cannot save $config: refusing the folder $config_dir: it is a symbolic link\"}"
rm "$config_dir"

if ((EUID == 0)); then
  echo "== another user's folder"
  mkdir -p "$config_dir"
  chown 65534:65534 "$config_dir"
  result=$(save_port "$new_port")
  check "Save is refused with the reason ($result)" \
    test "$result" = "{\"value\":\"error: cannot save $config: refusing the folder $config_dir: it belongs to another user\"}"
  check "and writes nothing there" test -z "$(ls -A "$config_dir")"
fi

if ((failures > 0)); then
  echo "--- log"; cat "$log" 2>/dev/null; echo "--- program output"; tail -n 40 "$work/program.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
