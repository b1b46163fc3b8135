# Package lists and the installer shared by the project's scripts.
# zomar-exporter: libmicrohttpd-dev (HTTP with limits, timeouts, TLS), libyaml-cpp-dev (its web
# configuration file), libcrypt-dev (bcrypt passwords), pkgconf to find them; zomar-gateway also
# libmodbus-dev (Modbus TCP frames and replies) and libmosquitto-dev (the MQTT side: the client library
# of Debian's mosquitto broker). qt6-translations-l10n holds Qt's own Hungarian texts (the buttons of
# message and input boxes).
ZOMAR_BUILD_PACKAGES=(cmake ninja-build g++ qt6-base-dev libgl-dev qt6-translations-l10n pkgconf libmicrohttpd-dev libyaml-cpp-dev libcrypt-dev libmodbus-dev libmosquitto-dev)
# Tests: fonts for offscreen rendering; a private network namespace; X server, window manager and
# xprop for the window-hints check, xdotool to click its title-bar buttons; session bus and accessibility bus for the screen-reader test;
# the real Prometheus server and promtool; openssl for throw-away TLS certificates (the exporter's, and the
# MQTT test's own CA); python3 for the documentation's link check; the Modbus clients a plant uses against
# the gateway, mbpoll and python3-pymodbus (whose client needs python3-serial-asyncio, only recommended);
# the mosquitto broker (each MQTT test starts its own on a loopback port), its command-line clients, and
# paho-mqtt playing Home Assistant.
ZOMAR_TEST_PACKAGES=(fonts-liberation2 fonts-dejavu-core iproute2 util-linux qt6-translations-l10n xvfb openbox x11-utils xdotool dbus at-spi2-core python3-pyatspi prometheus openssl python3 mbpoll python3-pymodbus python3-serial-asyncio mosquitto mosquitto-clients python3-paho-mqtt)
# Unpacked into the build folder, never installed: victoria-metrics's package would start a store
# on port 8428 of every interface. The end-to-end test remote-writes into the unpacked binary.
ZOMAR_UNPACKED_TEST_PACKAGES=(victoria-metrics)
# tools/prometheus-graph.sh: a headless browser photographs Prometheus's graph page.
ZOMAR_SCREENSHOT_PACKAGES=(chromium jq)

# Installs the packages that are not installed yet, with sudo when not root;
# the package lists are refreshed only when something is missing.
install_missing_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# Unpacks packages into DIR without installing them: no maintainer script runs, no service starts,
# nothing outside DIR changes. A package that cannot be fetched is named and left out (the tests
# that need it then skip themselves).
unpack_packages() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  local download
  download=$(mktemp -d)
  for package in "$@"; do
    [ -e "$dir/.unpacked-$package" ] && continue
    if ! (cd "$download" && apt-get download "$package" >/dev/null 2>&1); then
      "${sudo[@]}" apt-get update >/dev/null 2>&1 || true
      if ! (cd "$download" && apt-get download "$package" >/dev/null 2>&1); then
        echo "Could not fetch the package $package: the tests that need it are skipped" >&2
        continue
      fi
    fi
    dpkg-deb -x "$download/${package}"_*.deb "$dir" && touch "$dir/.unpacked-$package"
    rm -f "$download/${package}"_*.deb
  done
  rm -rf "$download"
}
