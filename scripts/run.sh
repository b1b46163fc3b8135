#!/usr/bin/env bash
# Installs what is missing, builds, and opens the client against two simulated
# controllers on 127.0.0.2 and 127.0.0.3. The client runs with a settings store
# of its own under a temporary directory: the user's own settings stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages "${ZOMAR_BUILD_PACKAGES[@]}" fonts-liberation2

BUILD_DIR=${BUILD_DIR:-build-run}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
CLIENT="$BUILD_DIR/src/app/zomar"
SIM="$BUILD_DIR/tools/sim/zomar-sim"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "zomar: no desktop display here (DISPLAY is not set). Run this from a desktop session," >&2
  echo "or try it headless with: xvfb-run -a $0" >&2
  exit 1
fi

# Ports 80 and 100 are privileged: say how to allow them rather than fail silently.
start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
if [ "$(id -u)" != 0 ] && [ "$start" -gt 80 ]; then
  echo "zomar: ports 80 and 100 need a privilege that this user does not have." >&2
  echo "Allow them once with:  sudo sysctl net.ipv4.ip_unprivileged_port_start=80" >&2
  echo "(or run this command with sudo), then run it again." >&2
  exit 1
fi

source scripts/scratch.sh
cp -r demo/Zomar "$work/"
if [ -x "$SIM" ]; then
  "$SIM" --controller 127.0.0.2 --controller 127.0.0.3 &
  pids+=($!)
fi
XDG_CONFIG_HOME="$work" "$CLIENT"
