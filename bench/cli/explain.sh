#!/usr/bin/env bash
# What --explain costs a run: quillon-cli runs the same commands (10,000 by default) on the virtual card through
# pcscd with and without --explain (log to a file), runs alternated, and prints the medians per command and the
# median of the per-round ratio. Target: at most 1.30.
#
#   bench/cli/explain.sh [BUILD_DIR] [ROUNDS] [COMMANDS]      defaults: build, 5, 10000
#
# Uses reader slot 0 ("Virtual PCD 00 00"); starts pcscd and the virtual card when needed and stops only what it
# started. Take the machine's pcscd lock first: flock /tmp/quillon-vpcd.lock bench/cli/explain.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
count=${3:-10000}
reader="Virtual PCD 00 00"
# SELECT of the card's security domain: an FCI of several nodes, the kind of answer the explanation decodes.
command_line="00A4 0400 08 A000000151000000 (9000)"
cli=$build/cli/quillon-cli
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/cli/explain-state
export QUILLON_DATA_DIR=${QUILLON_DATA_DIR:-$build/share/quillon}
stack=$root/tests/e2e/stack.sh
[[ -x $cli ]] || { echo "explain.sh: $cli not built" >&2; exit 2; }

work=$(mktemp -d)
cleanup() {
    bash "$stack" card-down 0 || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT
bash "$stack" pcscd-up
bash "$stack" card-up 0

script=$work/bench.txt
{
    echo ".power_on"
    for ((i = 0; i < count; i++)); do echo "$command_line"; done
} >"$script"

run_cli() {
    local t0 t1
    t0=$(date +%s%N)
    "$cli" --no-color -r "$reader" --log "$work/cli.log" "$@" "$script" >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / count))
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

run_cli >/dev/null # warm-up of the stack
plain=() explained=() ratios=()
for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
        p=$(run_cli)
        e=$(run_cli --explain)
    else
        e=$(run_cli --explain)
        p=$(run_cli)
    fi
    plain+=("$p") explained+=("$e")
    ratios+=("$(awk -v a="$e" -v b="$p" 'BEGIN {printf "%.3f", a / b}')")
done
echo "explain.sh: $count commands, $rounds rounds"
echo "  without --explain: median $(printf '%s\n' "${plain[@]}" | median) ns per command"
echo "  with --explain:    median $(printf '%s\n' "${explained[@]}" | median) ns per command"
echo "  ratio (median of rounds): $(printf '%s\n' "${ratios[@]}" | median)   target: at most 1.30"
