#!/usr/bin/env bash
# Builds the Debian packages quillon and dunmere from this source tree on a Debian 12 machine: installs
# the build dependencies that are missing, builds with Debian's hardening flags and packs with CPack.
#
#   tools/build-packages.sh [BUILD_DIR]     default: build-deb; the .deb files go to BUILD_DIR/packages
#
# Then: sudo apt install ./build-deb/packages/*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)

bash tools/install-deps.sh
# Debian's own compiler and linker hardening, and dates from the last commit so that builds repeat.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS" CFLAGS="$CFLAGS $CPPFLAGS"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
# RelWithDebInfo is the optimisation CI builds warning-free (-O2); the packed programs are stripped.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLON_BUILD_APP=ON -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
rm -rf "$build/packages/_CPack_Packages"
for deb in "$build"/packages/*.deb; do
    echo "$deb"
done
