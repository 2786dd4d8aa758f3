#!/usr/bin/env bash
# Runs the extended-length benchmarks against the virtual card behind pcscd: starts what is missing of the stack,
# runs the benchmark with its repetitions interleaved (the machine is noisy: read the medians), stops what it started.
# Take the vpcd lock around it: flock /tmp/quillon-vpcd.lock bench/extended/extended_stack.sh [BUILD_DIR] [ARGS...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
slot=${QUILLON_BENCH_SLOT:-0}
bench=$build/bench/extended/quillon_extended_bench
[[ -x $bench ]] || { echo "extended_stack.sh: $bench not built" >&2; exit 2; }
export QUILLON_BUILD=$build QUILLON_E2E_STATE=$build/bench/extended/state QUILLON_BENCH_READER="Virtual PCD 00 0$slot"
stack=$root/tests/e2e/stack.sh
cleanup() {
    bash "$stack" card-down "$slot" || true
    bash "$stack" pcscd-down || true
}
trap cleanup EXIT
bash "$stack" pcscd-up
bash "$stack" card-up "$slot"
"$bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"
