#!/usr/bin/env bash
# Checks what a user gets: installs the build into a scratch prefix, validates
# the desktop entry and the AppStream data, builds the Debian package and looks
# inside it. Usage: scripts/check-install.sh [BUILD_DIR]
# Without BUILD_DIR a Release build is configured in build-pkg (or $BUILD_DIR).
# Exits non-zero when any check fails; every failure is listed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

CHECK_PACKAGES=(desktop-file-utils appstream dpkg-dev file systemd)
if [ $# -ge 1 ]; then
  build_dir=$1
  install_missing_packages "${CHECK_PACKAGES[@]}"
else
  build_dir=${BUILD_DIR:-build-pkg}
  install_missing_packages "${ZOMAR_BUILD_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOMAR_WERROR=ON -DZOMAR_BUILD_TESTS=OFF
fi
cmake --build "$build_dir" -j"$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
warn() { echo "WARN: $*" >&2; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build_dir/CMakeCache.txt"
icon_sizes=(16 22 24 32 48 64 128 256)
expected=(
  bin/zomar
  bin/zomar-sim
  bin/zomar-cli
  bin/zomar-exporter
  bin/zomar-gateway
  share/man/man1/zomar-sim.1.gz
  share/man/man1/zomar-cli.1.gz
  share/man/man1/zomar-exporter.1.gz
  share/man/man1/zomar-gateway.1.gz
  lib/systemd/system/zomar-exporter.service
  lib/systemd/system/zomar-gateway.service
  share/doc/zomar/examples/prometheus/prometheus.yml
  share/doc/zomar/examples/prometheus/zomar-rules.yml
  share/doc/zomar/examples/prometheus/zomar-ranges.yml
  share/doc/zomar/examples/prometheus/zomar-rules.test.yml
  share/applications/zomar.desktop
  share/metainfo/zomar.metainfo.xml
  share/icons/hicolor/scalable/apps/zomar.svg
  share/man/man1/zomar.1.gz
)
for size in "${icon_sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/zomar.png"); done

# Width and height from a PNG's header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }

echo "== cmake --install into a scratch prefix"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null || fail "cmake --install"
for file in "${expected[@]}"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/zomar" ] || fail "bin/zomar is not executable"
for size in "${icon_sizes[@]}"; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/zomar.png
  if [ -f "$icon" ] && [ "$(png_size "$icon")" != "${size}x${size}" ]; then
    fail "$(basename "$(dirname "$(dirname "$icon")")")/apps/zomar.png is $(png_size "$icon")"
  fi
done
gzip -t "$prefix/share/man/man1/zomar.1.gz" 2>/dev/null || fail "zomar.1.gz is not a gzip file"
man_page=$(zcat "$prefix/share/man/man1/zomar.1.gz" 2>/dev/null || true)
grep -q "^\.TH ZOMAR 1 .*\"ZOMar $version\"" <<<"$man_page" || fail "zomar(1) does not carry version $version"

echo "== systemd-analyze verify"
# The gateway's unit also starts the local relay for the window and zomar-cli.
declare -A unit_options=([zomar-exporter]="" [zomar-gateway]="--relay.socket /run/zomar/relay --relay.group zomar ")
for program in zomar-exporter zomar-gateway; do
  unit=$prefix/lib/systemd/system/$program.service
  grep -qxF "ExecStart=$prefix/bin/$program ${unit_options[$program]}\$ARGS" "$unit" ||
    fail "the unit does not start $prefix/bin/$program ${unit_options[$program]}"
  # The man page is checked above; verify would look for it in the system's MANPATH.
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $program.service"
  systemd-analyze security --offline=yes --threshold=30 "$unit" >/dev/null ||
    fail "$program.service is exposed above 3.0 (systemd-analyze security --offline=yes $unit)"
done
# The gateway's unit keeps every hardening line of the exporter's; its relay adds /run/zomar and the group zomar.
hardening() {
  sed -n '/^\[Service\]/,/^\[Install\]/p' "$1" |
    grep -Ev '^(#|$|Environment="ARGS=|EnvironmentFile=|ExecStart=|RuntimeDirectory=zomar$|SupplementaryGroups=zomar$)'
}
diff <(hardening "$prefix/lib/systemd/system/zomar-exporter.service") \
     <(hardening "$prefix/lib/systemd/system/zomar-gateway.service") ||
  fail "zomar-gateway.service and zomar-exporter.service differ in their [Service] settings"

echo "== desktop-file-validate"
desktop-file-validate "$prefix/share/applications/zomar.desktop" || fail "desktop-file-validate"

echo "== appstreamcli validate"
metainfo=$prefix/share/metainfo/zomar.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
grep -q '<launchable type="desktop-id">zomar.desktop</launchable>' "$metainfo" || fail "metainfo does not launch zomar.desktop"

echo "== cpack -G DEB"
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/deb" >/dev/null || fail "cpack"
deb=$work/deb/zomar_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  fail "no $(basename "$deb") (got: $(cd "$work/deb" 2>/dev/null && ls ./*.deb 2>/dev/null))"
else
  dpkg-deb -I "$deb"
  contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  for file in "${expected[@]}"; do
    grep -qx "./usr/$file" <<<"$contents" || fail ".deb lacks /usr/$file"
  done
  stray=$(grep -v '/$' <<<"$contents" |
          grep -Ev '^\./usr/(bin|lib/systemd/system|share/(applications|metainfo|icons/hicolor|man/man1|doc))/' || true)
  [ -z "$stray" ] || fail ".deb holds files outside the expected places: $stray"
  for program in $(sed -n 's|^\./usr/bin/||p' <<<"$contents"); do
    grep -qx "./usr/share/man/man1/$program.1.gz" <<<"$contents" || warn "no man page for $program"
  done

  [ "$(dpkg-deb -f "$deb" Package)" = zomar ] || fail "package name is not zomar"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -Eq "libasan|libubsan" <<<"$depends" && fail "the package was built with the sanitizers: $depends"
  for library in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 qt6-qpa-plugins qt6-translations-l10n libc6 libmicrohttpd12 libyaml-cpp0.7 libcrypt1 libmodbus5 libmosquitto1; do
    grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
  done

  dpkg-deb -x "$deb" "$work/root"
  for program in zomar-exporter zomar-gateway; do
    grep -qxF "ExecStart=/usr/bin/$program ${unit_options[$program]}\$ARGS" \
      "$work/root/usr/lib/systemd/system/$program.service" || fail "the packaged unit does not start /usr/bin/$program"
  done

  dpkg-deb -e "$deb" "$work/control"
  if [ -f "$work/control/postinst" ]; then
    [ -x "$work/control/postinst" ] || fail "postinst is not executable"
    sh -n "$work/control/postinst" || fail "postinst has a syntax error"
    ! grep -Eq 'systemctl|deb-systemd-helper' "$work/control/postinst" ||
      fail "postinst must leave zomar-exporter.service and zomar-gateway.service disabled"
    echo "== the relay socket as the packaged unit makes it"
    relay_status=0
    scripts/check-relay-socket.sh "$work/root" "$work/control/postinst" || relay_status=$?
    if [ "$relay_status" = 77 ]; then
      warn "the relay socket was not tried (needs root, unshare and setpriv)"
    elif [ "$relay_status" != 0 ]; then
      fail "the relay socket as the packaged unit makes it"
    fi
  else
    fail ".deb has no postinst"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "check-install: $failures check(s) failed" >&2
  exit 1
fi
echo "check-install: all checks passed ($(basename "$deb"))"
