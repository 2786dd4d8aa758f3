#!/usr/bin/env bash
# The load benchmark against the virtual card on slot 1 ("Virtual PCD 00 01", SCP03): starts pcscd and the card
# when needed, runs quillon-bench-load under the machine's vpcd lock and stops only what it started.
#
#   bench/content/load.sh [BUILD_DIR] [BENCHMARK_OPTION...]      target: ratio_median at most 1.05
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
bench=$build/bench/content/quillon-bench-load
[[ -x $bench ]] || { echo "load.sh: $bench not built" >&2; exit 2; }
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/content/state
stack=$root/tests/e2e/stack.sh

exec 9>/tmp/quillon-vpcd.lock
flock 9
cleanup() {
    bash "$stack" card-down 1 || true
    bash "$stack" pcscd-down || true
}
trap cleanup EXIT
bash "$stack" pcscd-up
bash "$stack" card-up 1 --scp 03
QUILLON_BENCH_READER="Virtual PCD 00 01" "$bench" "$@"
