#!/usr/bin/env bash
# The main job, shown: pcscd with the virtual readers, the virtual card in "Virtual PCD 00 00", and a sample
# script run by quillon-cli with its log on the terminal. Stops the card and pcscd again if it started them.
#
#   tests/e2e/demo.sh [BUILD_DIR] [SCRIPT] [quillon-cli options...]    defaults: build, examples/basic.txt
#
# The build directory must hold quillon-cli, quillon-vcard and quillon-e2e-probe (a default build with tests).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
script=${2:-$root/examples/basic.txt}
shift $(($# > 2 ? 2 : $#))
slot=${QUILLON_DEMO_SLOT:-0}

export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/demo-state
stack=$root/tests/e2e/stack.sh

cleanup() {
    bash "$stack" card-down "$slot" || true
    bash "$stack" pcscd-down || true
}
trap cleanup EXIT

bash "$stack" pcscd-up
bash "$stack" card-up "$slot"
echo "== quillon-cli -l"
"$build/cli/quillon-cli" -l
echo "== quillon-cli -r \"Virtual PCD 00 0$slot\" $*${*:+ }$script"
status=0
"$build/cli/quillon-cli" -r "Virtual PCD 00 0$slot" "$@" "$script" || status=$?
echo "== exit status $status"
exit "$status"
