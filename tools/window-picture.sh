#!/usr/bin/env bash
# Takes README's picture of the window: builds, starts pcscd and the virtual card, runs examples/basic.txt (copied
# to /tmp/cards) in the window under Xvfb and saves the window as doc/quillon-window.png. Take the shared lock
# of pcscd first: flock /tmp/quillon-e2e.lock bash tools/window-picture.sh
#
#   tools/window-picture.sh [BUILD_DIR] [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build}
out=${2:-doc/quillon-window.png}

bash tools/install-deps.sh
command -v xvfb-run >/dev/null || {
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get install -y -qq --no-install-recommends xvfb xauth >/dev/null
}
cmake --preset dev >/dev/null
cmake --build build -j "$(nproc)" --target quillon-window-shot quillon-vcard quillon-e2e-probe
export QUILLON_BUILD=$build
# The picture tool runs from the build tree, where the decoding tables are under share/quillon.
export QUILLON_DATA_DIR=${QUILLON_DATA_DIR:-$(cd "$build" && pwd)/share/quillon}
stack=tests/e2e/stack.sh
# The window shows the script's path: the picture runs a copy in a neutral folder, not in this checkout.
neutral=${TMPDIR:-/tmp}/cards
mkdir -m 700 "$neutral" || { echo "window-picture.sh: $neutral is there already; remove it first" >&2; exit 1; }
cp examples/basic.txt "$neutral/"
cleanup() {
    rm -rf "$neutral"
    bash "$stack" card-down 0 || true
    bash "$stack" pcscd-down || true
}
trap cleanup EXIT
bash "$stack" pcscd-up
bash "$stack" card-up 0
mkdir -p "$(dirname "$out")"
xvfb-run -a -s "-screen 0 1280x900x24" "$build/tools/windowshot/quillon-window-shot" --size 900x640 \
    --run "$neutral/basic.txt" --out "$out"
echo "window-picture.sh: wrote $out"
