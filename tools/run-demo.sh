#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install what is missing, build, start pcscd (restarting one that
# runs without the virtual readers) and the virtual card, and run a sample script with quillon-cli.
#
#   tools/run-demo.sh [SCRIPT] [quillon-cli options...]      default script: examples/basic.txt
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/install-deps.sh
cmake --preset dev >/dev/null
cmake --build build -j "$(nproc)" --target quillon-cli quillon-vcard quillon-e2e-probe dunmere quillon
exec bash tests/e2e/demo.sh build "${1:-examples/basic.txt}" "${@:2}"
