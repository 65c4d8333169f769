# Sourced by the desktop program's tests: a virtual display with a system tray.
# start_virtual_display WORK_DIR exports DISPLAY and sets display_pid and trayer_pid; the caller
# ends both. Returns non-zero when Xvfb does not come up within 10 s.
start_virtual_display() {
  local work=$1 until=$((SECONDS + 10))
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  display_pid=$!
  while [[ ! -s $work/display ]] && ((SECONDS < until)); do sleep 0.1; done
  [[ -s $work/display ]] || { echo "Xvfb did not start"; return 1; }
  export DISPLAY=:$(cat "$work/display")
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true >"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  sleep 1  # the tray's selection is taken before a program asks for it
}
