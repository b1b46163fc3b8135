#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and the sanitizers,
# and runs the whole test suite headless. As root the suite runs in a private
# network namespace with only loopback, so nothing can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages "${ZOMAR_BUILD_PACKAGES[@]}" "${ZOMAR_TEST_PACKAGES[@]}"

BUILD_DIR=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOMAR_WERROR=ON -DZOMAR_SANITIZE=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
unpack_packages "$BUILD_DIR/test-packages" "${ZOMAR_UNPACKED_TEST_PACKAGES[@]}"

run_ctest() {
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
}
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  export BUILD_DIR
  export -f run_ctest
  unshare -n bash -c 'ip link set lo up && run_ctest'
else
  run_ctest
fi

# What a user installs: the installed files, the desktop entry, the AppStream
# data and the Debian package, from a release build of their own (never the
# sanitizer build above).
env -u BUILD_DIR scripts/check-install.sh
