#!/usr/bin/env bash
# The desktop program itself, under a virtual display with a tray (Xvfb, trayer), driven from
# outside with xdotool: --minimized, the hand-over to a running copy, closing the window, the
# tray's click and menu, a socket left by a killed copy, a failed proxy start, the log file.
# Usage: desktop_program_test.sh PROGRAM
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_program=$1

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
  local until=$((SECONDS + $1))
  shift
  while ((SECONDS < until)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# The program runs from a folder of its own: its log file and config.json sit next to it.
mkdir -p "$work/app" "$work/home" "$work/run"
chmod 700 "$work/run"
cp "$source_program" "$work/app/zemtra-proxy-gui"
program=$work/app/zemtra-proxy-gui
log=$work/app/zemtra-proxy-gui.log
export HOME=$work/home  # the single-instance lock is per user: this test is a user of its own
export XDG_RUNTIME_DIR=$work/run
export QTWEBENGINE_DISABLE_SANDBOX=1  # CI runs as root; never set for users
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

source "$here/virtual_display.sh"
start_virtual_display "$work" || exit 1
pids+=("$display_pid" "$trayer_pid")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
write_config() {  # write_config UPSTREAM_URL
  printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"%s"}}\n' "$port" "$1" >"$work/app/config.json"
}
health() { curl -s -o /dev/null -m 2 "http://127.0.0.1:$port/health"; }
no_health() { ! health; }
settings_window() { xdotool search --onlyvisible --name '^Zemtra Proxy$' 2>/dev/null | head -n1; }
window_shown() { [[ -n $(settings_window) ]]; }
window_hidden() { [[ -z $(settings_window) ]]; }
log_has() { grep -qF -- "$1" "$log"; }
alive() { kill -0 "$1" 2>/dev/null; }
start() {  # start ARGS...: the program in the background; its pid in $app
  "$program" "$@" >>"$work/program.out" 2>&1 &
  app=$!
  pids+=("$app")
}
tray_icon() {  # the program's icon, embedded in trayer's panel
  xwininfo -root -tree 2>/dev/null | awk '/\("panel" "trayer"\)/ {p = 1} p && /"Zemtra Proxy"\)/ {print $1; exit}'
}
ended() { ! kill -0 "$1" 2>/dev/null; }

write_config "http://127.0.0.1:9"

echo "== started with --minimized"
start --minimized
first=$app
check "the proxy runs" wait_for 30 health
check "the log file says where it listens" wait_for 5 log_has "Zemtra-proxy on http://127.0.0.1:$port"
sleep 3
check "the window stays hidden" window_hidden
lines_first=$(wc -l <"$log")

echo "== a second launch"
start
second=$app
wait_for 30 ended "$second"
wait "$second"
check "the second copy exits with 0" test $? -eq 0
check "the second copy's own proxy start failed and was logged" log_has "proxy failed to start: "
check "the first copy shows its window" wait_for 10 window_shown
check "the first copy still serves" health

echo "== closing the window"
"$here/x11_close.py" "$(settings_window)"
check "closing hides the window" wait_for 5 window_hidden
check "the program keeps running" alive "$first"
check "and so does the proxy" health

echo "== the tray"
icon=$(wait_for 10 tray_icon >/dev/null; tray_icon)
check "the icon sits in the tray" test -n "$icon"
if [[ -n $icon ]]; then
  xdotool mousemove --window "$icon" 4 4 click 1
  check "a left click on the icon shows the window" wait_for 5 window_shown
  "$here/x11_close.py" "$(settings_window)"
  wait_for 5 window_hidden
  # The menu: Up from nothing selected is its last entry, "Quit".
  xdotool mousemove --window "$icon" 4 4 click 3
  sleep 1
  xdotool key Up Return
  check "Quit ends the program" wait_for 15 ended "$first"
  if ended "$first"; then
    wait "$first"
    check "with exit status 0" test $? -eq 0
    check "and the proxy stopped with it" no_health
  fi
fi
kill -9 "$first" 2>/dev/null

echo "== after a copy was killed"
lock_socket=/tmp/com.zemtra.proxy.$(printf '%s' "$HOME" | sha256sum | cut -c1-16)
start --minimized
killed=$app
wait_for 30 test -S "$lock_socket"  # the lock is taken after the proxy start
sleep 1
kill -9 "$killed"
wait "$killed" 2>/dev/null
check "the killed copy left its socket behind" test -S "$lock_socket"
start
third=$app
check "a new start comes up all the same" wait_for 30 health
check "and shows its window" wait_for 15 window_shown
kill -9 "$third"
wait "$third" 2>/dev/null

echo "== a proxy that cannot start"
write_config "http://"
failed_before=$(grep -c "proxy failed to start: " "$log")
start --minimized
broken=$app
check "the failure is logged" wait_for 30 bash -c "test \$(grep -c 'proxy failed to start: ' '$log') -gt $failed_before"
sleep 3
check "the program stays up" alive "$broken"
check "with the proxy stopped" no_health
kill -9 "$broken"
wait "$broken" 2>/dev/null

echo "== a desktop without a tray"
kill "$trayer_pid"
wait "$trayer_pid" 2>/dev/null
sleep 1
write_config "http://127.0.0.1:9"
start --minimized
trayless=$app
check "the window is shown all the same" wait_for 30 window_shown
check "one log line says why" wait_for 5 log_has "no system tray: the window stays open, and closing it quits"
"$here/x11_close.py" "$(settings_window)"
check "closing the window ends the program" wait_for 15 ended "$trayless"
if ended "$trayless"; then
  wait "$trayless"
  check "with exit status 0" test $? -eq 0
  check "and the proxy stopped with it" no_health
fi
kill -9 "$trayless" 2>/dev/null

echo "== the log file"
check "it grew across runs" test "$(wc -l <"$log")" -gt "$lines_first"
check "the first run's lines are still there" log_has "Zemtra-proxy on http://127.0.0.1:$port"
check "every line has the date and time" bash -c "! grep -vE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' '$log'"

if ((failures > 0)); then
  echo "--- log"; cat "$log"; echo "--- program output"; tail -n 40 "$work/program.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
