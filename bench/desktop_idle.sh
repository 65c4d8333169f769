#!/usr/bin/env bash
# The desktop program hidden in the tray after start-up: memory summed over all its processes
# (RSS and PSS, from /proc/<pid>/smaps_rollup) and the CPU it uses while idle.
# Usage: bench/desktop_idle.sh PROGRAM [IDLE_SECONDS] [opened]
#   (default 60 s; needs Xvfb and trayer). "opened": the window is shown once, then closed to
#   the tray, before the measurement.
# Targets: hidden since a --minimized start, PSS at most 60 MB and idle CPU under 0.1 % of a
# core; opened once and hidden again, no more than before the engine was made lazily (about
# 250 MB and 0.1 %).
set -euo pipefail
source_program=$1
idle=${2:-60}
opened=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/app" "$work/home"
cp "$source_program" "$work/app/zemtra-proxy-gui"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"host":"127.0.0.1","port":%s}\n' "$port" >"$work/app/config.json"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p -m 700 "$work/run"
export QTWEBENGINE_DISABLE_SANDBOX=1  # runs as root in CI; never for users
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.2; done
export DISPLAY=:$(cat "$work/display")
trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)
sleep 1

"$work/app/zemtra-proxy-gui" --minimized >/dev/null 2>&1 &
app=$!
pids+=("$app")
sleep 15  # start-up, the page loaded, a few status ticks
if [[ $opened == opened ]]; then
  "$work/app/zemtra-proxy-gui" >/dev/null 2>&1  # a second start shows the first copy's window
  sleep 10
  window=$(xdotool search --onlyvisible --name '^Zemtra Proxy$' | head -n1)
  "$here/../tests/gui/x11_close.py" "$window"
  sleep 5
fi

tree() {  # the program and every process below it
  local all=("$1") i=0
  while ((i < ${#all[@]})); do
    for child in $(cat /proc/"${all[$i]}"/task/*/children 2>/dev/null); do all+=("$child"); done
    i=$((i + 1))
  done
  echo "${all[@]}"
}
cpu_ticks() {
  local total=0
  for p in $(tree "$app"); do
    read -r -a f <"/proc/$p/stat" || continue
    total=$((total + f[13] + f[14]))  # utime + stime
  done
  echo "$total"
}
memory() {
  local rss=0 pss=0
  for p in $(tree "$app"); do
    rss=$((rss + $(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")))
  done
  echo "processes=$(tree "$app" | wc -w) rss_mb=$((rss / 1024)) pss_mb=$((pss / 1024))"
}

memory
before=$(cpu_ticks)
sleep "$idle"
after=$(cpu_ticks)
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" \
  'BEGIN { printf "idle_cpu_percent_of_one_core=%.2f (cpu_seconds_per_minute=%.2f over %d s)\n", 100 * t / hz / s, 60 * t / hz / s, s }'
memory
