#!/usr/bin/env bash
# The desktop program itself, under a virtual display with a tray (Xvfb, trayer), driven from
# outside with xdotool and, for its page, over remote debugging (page_eval.mjs): --minimized,
# the hand-over to a running copy, closing the window, the tray's click and menu, Quit with the
# window open and a probe waiting on a silent upstream, sockets of killed copies and of other
# accounts, a failed proxy start, a tray that comes late, the window's class, the login entry
# after the program file was replaced, the log file.
# Usage: desktop_program_test.sh PROGRAM DESKTOP_FILE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_program=$1
desktop_file=$2
source "$here/program_checks.sh"

# The program runs from a folder of its own: its log file and config.json sit next to it.
mkdir -p "$work/app" "$work/home" "$work/run"
chmod 700 "$work/run"
cp "$source_program" "$work/app/zemtra-proxy-gui"
program=$work/app/zemtra-proxy-gui
log=$work/app/zemtra-proxy-gui.log
export HOME=$work/home  # the single-instance lock is per user: this test is a user of its own
export XDG_RUNTIME_DIR=$work/run
export QTWEBENGINE_DISABLE_SANDBOX=1  # CI runs as root; never set for users
unset WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME

source "$here/virtual_display.sh"
start_virtual_display "$work" || exit 1
pids+=("$display_pid" "$trayer_pid")

port=$(free_port)
write_config() {  # write_config UPSTREAM_URL
  printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"%s"}}\n' "$port" "$1" >"$work/app/config.json"
}
health() { curl -s -o /dev/null -m 2 "http://127.0.0.1:$port/health"; }
no_health() { ! health; }
settings_window() { xdotool search --onlyvisible --name '^Zemtra Proxy$' 2>/dev/null | head -n1; }
window_shown() { [[ -n $(settings_window) ]]; }
window_hidden() { [[ -z $(settings_window) ]]; }
page_drawn() {  # the window shows the page, not a blank: hundreds of colours of its text
  local colours
  colours=$(python3 "$here/x11_grab.py" "$(settings_window)" 2>/dev/null) && ((colours > 50))
}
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
now_ms() { echo $(($(date +%s%N) / 1000000)); }
page_eval() {  # page_eval CDP_PORT SCRIPT: the script's result in the program's page, as JSON
  ZEMTRA_E2E_MODULES=$modules timeout 60 node "$here/page_eval.mjs" "$@"
}
quit_from_tray() {  # the menu: Up from nothing selected is its last entry, "Quit"
  local icon
  icon=$(wait_for 10 tray_icon >/dev/null; tray_icon)
  [[ -n $icon ]] || return 1
  xdotool mousemove --window "$icon" 4 4 click 3
  sleep 1
  quit_pressed=$(now_ms)
  xdotool key Up Return
}
quit_until_ended() {  # quit_until_ended PID ICON: Quit from the menu; a loaded machine may map
  # the menu after the keys went, so a menu that took no key is opened again, up to three times
  local try
  for try in 1 2 3; do
    xdotool mousemove --window "$2" 4 4 click 3
    sleep 1
    xdotool key Up Return
    wait_for 5 ended "$1" && return 0
    xdotool key Escape
  done
  return 1
}
ended_within_ms() {  # ended_within_ms PID MS: ends, and within MS of quit_pressed
  wait_for 10 ended "$1" || return 1
  took=$(($(now_ms) - quit_pressed))
  echo "     (ended $took ms after Quit)"
  ((took <= $2))
}
# A server on 127.0.0.1 that takes connections and never answers.
silent_port=$(free_port)
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); held = []
while True: held.append(s.accept()[0])
' "$silent_port" &
pids+=($!)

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
check "with the page drawn in it, its web view made only now" wait_for 20 page_drawn
check "and no engine helper without a sandbox beside it" bash -c "! ps -o args= --ppid $first | grep -q -- '--no-zygote-sandbox'"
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
  check "Quit ends the program" quit_until_ended "$first" "$icon"
  if ended "$first"; then
    wait "$first"
    check "with exit status 0" test $? -eq 0
    check "and the proxy stopped with it" no_health
  fi
fi
kill -9 "$first" 2>/dev/null

echo "== Quit with the window open and a probe waiting on a silent upstream"
cdp=$(free_port)
QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$cdp start
probing=$app
check "the window is shown" wait_for 30 window_shown
page_eval "$cdp" "const r = await import('./runtime.js');
  r.call('main.ProxyApp.SendTestMessage', 'default', 'http://127.0.0.1:$silent_port', false);
  r.call('main.ProxyApp.TestUpstream', 'http://127.0.0.1:$silent_port');
  return true" >/dev/null
check "the probes reach the silent upstream" wait_for 10 bash -c "ss -Htn state established '( dport = :$silent_port )' | grep -q ."
# Meanwhile the page tries new windows, to the web and to itself: none opens, nothing is asked.
web_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 "$web_port" >"$work/web.log" 2>&1 &
pids+=($!)
windows_before=$(xdotool search --onlyvisible --name . 2>/dev/null | wc -l)
page_eval "$cdp" "setTimeout(() => { window.open('http://127.0.0.1:$web_port/'); window.open('zemtra://app/'); }, 0);
  return true" >/dev/null
sleep 2
check "a script's new windows do not open" test "$(xdotool search --onlyvisible --name . 2>/dev/null | wc -l)" -eq "$windows_before"
check "and reach nothing on the web" bash -c "! grep -q 'GET' '$work/web.log'"
check "the window still shows the page" page_drawn
quit_from_tray
check "the program ends within 1 s of Quit" ended_within_ms "$probing" 1000
start --minimized
relaunched=$app
check "a launch right after is a new copy that serves" wait_for 30 health
check "and holds the lock" alive "$relaunched"
kill -9 "$relaunched"
wait "$relaunched" 2>/dev/null

echo "== after a copy was killed"
lock_socket=$XDG_RUNTIME_DIR/zemtra-proxy-gui.socket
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

if ((EUID == 0)); then
  echo "== sockets of another account"
  # Where the lock used to be, computable by anyone, and at its own place (which another
  # account can reach only through a runtime folder that is not the user's own).
  old_socket=/tmp/com.zemtra.proxy.$(printf '%s' "$HOME" | sha256sum | cut -c1-16)
  rm -f "$lock_socket" "$old_socket"
  python3 -c '
import os, socket, sys, time
for path in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(4); os.chown(path, 65534, 65534)
    globals().setdefault("held", []).append(s)
open(sys.argv[1] + ".ready", "w").close()
time.sleep(600)
' "$old_socket" "$lock_socket" &
  foreign=$!
  pids+=("$foreign")
  wait_for 10 test -e "$old_socket.ready"
  start --minimized
  blocked=$app
  check "a foreign socket does not stop the program" wait_for 30 health
  check "which takes its own place" wait_for 10 bash -c "[[ \$(stat -c %u '$lock_socket') == 0 ]]"
  check "and stays" alive "$blocked"
  kill -9 "$blocked" "$foreign"
  wait "$blocked" "$foreign" 2>/dev/null
  rm -f "$old_socket" "$old_socket.ready"
fi

echo "== the window's class and the launcher"
class=$(grep '^StartupWMClass=' "$desktop_file" | cut -d= -f2-)
start
classed=$app
wait_for 30 window_shown
check "WM_CLASS names the launcher's StartupWMClass" \
  bash -c "xprop -id '$(settings_window)' WM_CLASS | grep -qF ', \"$class\"'"
kill -9 "$classed"
wait "$classed" 2>/dev/null

echo "== the login entry after the program file was replaced"
cdp=$(free_port)
QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$cdp start
replaced=$app
wait_for 30 window_shown
cp "$source_program" "$work/app/.new" && mv -f "$work/app/.new" "$program"  # as a package upgrade does
check "the running copy's file is gone" bash -c "readlink /proc/$replaced/exe | grep -q ' (deleted)\$'"
page_eval "$cdp" "return (await import('./runtime.js')).call('main.ProxyApp.SetAutostart', true)" >"$work/eval.out"
entry=$HOME/.config/autostart/zemtra-proxy.desktop
check "the entry names the program's path" grep -qxF "Exec=$program --minimized" "$entry"
page_eval "$cdp" "return (await import('./runtime.js')).call('main.ProxyApp.AutostartEnabled')" >"$work/eval.out"
check "and reads as on" grep -qxF '{"value":true}' "$work/eval.out"
echo "X-GNOME-Autostart-enabled=false" >>"$entry"
page_eval "$cdp" "return (await import('./runtime.js')).call('main.ProxyApp.AutostartEnabled')" >"$work/eval.out"
check "an entry the desktop switched off reads as off" grep -qxF '{"value":false}' "$work/eval.out"
kill -9 "$replaced"
wait "$replaced" 2>/dev/null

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

echo "== a tray that comes after a start at login"
kill "$trayer_pid"
wait "$trayer_pid" 2>/dev/null
sleep 1
write_config "http://127.0.0.1:9"
start --minimized
late=$app
sleep 5
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >>"$work/trayer.log" 2>&1 &
trayer_pid=$!
pids+=("$trayer_pid")
shown_meanwhile=0
for _ in $(seq 1 50); do  # 10 s: the tray comes, then a while more
  window_shown && shown_meanwhile=1
  sleep 0.2
done
check "the icon comes into the late tray" test -n "$(tray_icon)"
check "the window was never shown" test "$shown_meanwhile" -eq 0
check "the proxy runs" health
check "no line says there is no tray" bash -c "! grep -q 'no system tray' '$log'"
kill -9 "$late"
wait "$late" 2>/dev/null

echo "== a desktop without a tray"
kill "$trayer_pid"
wait "$trayer_pid" 2>/dev/null
sleep 1
start --minimized
trayless=$app
check "the window stays hidden while a tray may still come" bash -c "sleep 5; [[ -z \$(xdotool search --onlyvisible --name '^Zemtra Proxy\$' 2>/dev/null) ]]"
check "the window is shown once none came in 30 s" wait_for 40 window_shown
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
