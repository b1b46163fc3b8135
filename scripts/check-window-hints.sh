#!/usr/bin/env bash
# Checks what the main window tells a real window manager: on a virtual X
# server (Xvfb) under openbox, its minimum and maximum size (WM_NORMAL_HINTS)
# both equal its real size with the menu bar, and it offers no maximize: a
# click on openbox's maximize button leaves the window as it is, while one on
# the minimize button beside it minimizes it (so the clicks do land).
# Usage: scripts/check-window-hints.sh [ZOMAR_BINARY] [SCREENSHOT.png]
# The client runs with a throwaway settings store whose book lists only
# loopback addresses; run it inside `unshare -n` (loopback up) to be sure
# that nothing leaves the machine. Exits 77 (skipped) when xvfb, openbox or
# x11-utils are missing; without xdotool the clicks are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$here/build/src/app/zomar}
screenshot=${2:-}

for tool in Xvfb openbox xprop xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (packages xvfb, openbox, x11-utils)"; exit 77; }
done
[ -x "$binary" ] || { echo "FAIL: no client binary at $binary"; exit 1; }

source "$here/scripts/scratch.sh"

# Waits up to twenty seconds for a command to succeed (a loaded machine starts X
# slowly); each try is cut off after five, so an X client that hangs cannot stall it.
wait_for() {
  local deadline=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$deadline" ]; do
    timeout 5 "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
# No X client may hang the check.
xprop() { timeout 5 xprop "$@"; }
xwininfo() { timeout 5 xwininfo "$@"; }
xdotool() { timeout 5 xdotool "$@"; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for test -s "$work/display" || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
echo "Xvfb on $DISPLAY"

# On a loaded machine openbox now and then fails to open a display that Xvfb
# has just announced; it is started again (three tries) rather than failing the check.
for try in 1 2 3; do
  HOME="$work" openbox --sm-disable >"$work/openbox.log" 2>&1 &
  openbox_pid=$!
  pids+=($openbox_pid)
  wait_for bash -c 'xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -q "window id" || ! kill -0 '"$openbox_pid" || true
  xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -q "window id" && break
  echo "openbox try $try failed:"; cat "$work/openbox.log"
  kill "$openbox_pid" 2>/dev/null || true
  [ "$try" = 3 ] && { echo "FAIL: openbox did not announce itself"; cat "$work/xvfb.log"; exit 1; }
  sleep 1
done
echo "openbox running"

mkdir -p "$work/config"
cp -r "$here/demo/Zomar" "$work/config/"
XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb "$binary" >"$work/zomar.log" 2>&1 &
pids+=($!)

find_window() { xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "ZOMar V.*/\1/p' | head -n1; }
wait_for bash -c "xwininfo -root -tree | grep -q '\"ZOMar V'" || { echo "FAIL: no client window"; cat "$work/zomar.log"; exit 1; }
window=$(find_window)
echo "client window $window"
# Mapped and managed: openbox has set the actions it allows.
wait_for bash -c "xprop -id $window _NET_WM_ALLOWED_ACTIONS | grep -q ACTION_CLOSE" ||
  { echo "FAIL: openbox did not manage the window"; exit 1; }
sleep 0.5 # let the last configure settle

hints=$(xprop -id "$window" WM_NORMAL_HINTS)
actions=$(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS)
motif=$(xprop -id "$window" _MOTIF_WM_HINTS)
info=$(xwininfo -id "$window")
width=$(sed -n 's/^ *Width: //p' <<<"$info")
height=$(sed -n 's/^ *Height: //p' <<<"$info")
minimum=$(sed -n 's/.*program specified minimum size: \([0-9]*\) by \([0-9]*\).*/\1x\2/p' <<<"$hints")
maximum=$(sed -n 's/.*program specified maximum size: \([0-9]*\) by \([0-9]*\).*/\1x\2/p' <<<"$hints")

if [ -n "$screenshot" ] && command -v import >/dev/null; then
  import -window root "$screenshot"
fi

echo "window ${width}x${height}, minimum ${minimum:-none}, maximum ${maximum:-none}"
echo "$actions"
echo "$motif"
status=0
[ "$minimum" = "${width}x${height}" ] || { echo "FAIL: minimum size is not the window's size"; status=1; }
[ "$maximum" = "${width}x${height}" ] || { echo "FAIL: maximum size is not the window's size"; status=1; }
[ "$width" = 515 ] || { echo "FAIL: the window is not 515 pixels wide"; status=1; }
[ "$height" -gt 422 ] || { echo "FAIL: the window has no room for the menu bar above its 422 pixels"; status=1; }
if grep -q MAXIMIZE <<<"$actions"; then
  echo "FAIL: the window manager offers to maximize it"
  status=1
fi
# Motif hints: flags, functions, decorations; 0x10 is the maximize function, 0x40 its button.
read -r functions decorations < <(sed -n 's/.* = [^,]*, *\([^,]*\), *\([^,]*\),.*/\1 \2/p' <<<"$motif")
if [ -n "${functions:-}" ] && { (( functions & 0x10 )) || (( decorations & 0x40 )); }; then
  echo "FAIL: the window asks for a maximize button"
  status=1
fi

# Openbox 3.6 keeps the maximize slot of its title layout (NLIMC) whenever the
# minimize button is shown and draws it disabled, so the button's look says
# nothing: click it. Offsets from the client's right edge fit openbox's
# default theme: maximize 26 pixels in, minimize 42.
if command -v xdotool >/dev/null; then
  left=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
  top=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
  xdotool mousemove $((left + width - 26)) $((top - 10)) click 1
  sleep 1 # nothing may happen: give openbox the time to do it wrongly
  after=$(xwininfo -id "$window")
  if [ "$(sed -n 's/^ *Width: //p' <<<"$after")x$(sed -n 's/^ *Height: //p' <<<"$after")" != "${width}x${height}" ] ||
    xprop -id "$window" _NET_WM_STATE | grep -q MAXIMIZED; then
    echo "FAIL: a click on the maximize button maximized the window"
    status=1
  fi
  xdotool mousemove $((left + width - 42)) $((top - 10)) click 1
  if ! wait_for bash -c "xprop -id $window WM_STATE | grep -q Iconic"; then
    echo "FAIL: a click on the minimize button did not minimize the window (did the clicks miss the buttons?)"
    status=1
  fi
else
  echo "NOTE: xdotool is not installed; the title-bar buttons were not clicked"
fi
[ $status = 0 ] && echo "PASS"
exit $status
