#!/usr/bin/env bash
# Runs tst_atspi.py against the real client: Xvfb, a private session bus with
# the accessibility bus, a throwaway settings directory holding the demo book,
# all inside a network namespace with only loopback up.
# Usage: run_atspi.sh ZOMAR_BINARY BOOK_DIR
set -euo pipefail
readonly SKIP=77
zomar=$(realpath "$1")
book=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

if [ -z "${ZOMAR_ATSPI_INSIDE:-}" ]; then
  for tool in Xvfb dbus-run-session unshare ip /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
  done
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIP: python3-pyatspi is not installed"; exit $SKIP; }
  # Root gets a plain network namespace; another user one inside a user namespace.
  ns=(unshare -n)
  [ "$(id -u)" = 0 ] || ns=(unshare -rn)
  "${ns[@]}" true 2>/dev/null || { echo "SKIP: no private network namespace here"; exit $SKIP; }
  ZOMAR_ATSPI_INSIDE=1 exec "${ns[@]}" "$0" "$zomar" "$book"
fi

ip link set lo up
work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$book" "$work/Zomar"
mkdir -m 700 "$work/runtime"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }

export DISPLAY=":$(head -n1 "$work/display")" XDG_CONFIG_HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 ASAN_OPTIONS=detect_leaks=0
dbus-run-session -- /usr/bin/python3 "$here/tst_atspi.py" "$zomar" "$work/Zomar/Zomar.ini"
