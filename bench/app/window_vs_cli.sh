#!/usr/bin/env bash
# The window against quillon-cli on the same script and virtual card: a script of COMMANDS SELECTs with their
# expected status, run alternately in the window (offscreen) and in quillon-cli, ROUNDS times each; prints the
# medians, the median ratio window/CLI, the longest wait of a 10 ms timer during the window's runs, and the
# cost of a 100,000-line log (layout at the end and memory) in the window. LIST off puts .list_off after the
# power-on, so that the run logs nothing and the window is pumped by the run sequence alone.
#
#   bench/app/window_vs_cli.sh [BUILD_DIR] [ROUNDS] [COMMANDS] [LIST]      defaults: build, 7, 10000, on
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-7}
count=${3:-10000}
list=${4:-on}
reader="Virtual PCD 00 00"
cli=$build/cli/quillon-cli
window=$build/bench/app/quillon-bench-window
export QUILLON_BUILD=$build QUILLON_E2E_STATE=$build/bench/app/state QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$build/bench/app/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
stack=$root/tests/e2e/stack.sh
work=$(mktemp -d)
cleanup() {
    bash "$stack" card-down 0 || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT
bash "$stack" pcscd-up
bash "$stack" card-up 0

{
    echo ".power_on"
    [ "$list" = off ] && echo ".list_off"
    for ((i = 0; i < count; i++)); do echo "00A4 0400 08 A000000151000000 (9000)"; done
} >"$work/apdus.txt"
now_ns() { date +%s%N; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

run_window() {
    local t0 t1
    t0=$(now_ns)
    "$window" "$work/apdus.txt" "$reader" >"$work/window.out" 2>/dev/null
    t1=$(now_ns)
    grep -q 'errors=0' "$work/window.out" || { cat "$work/window.out" >&2; exit 1; }
    sed -n 's/.*max_input_gap_ms=\([0-9]*\).*/\1/p' "$work/window.out" >>"$work/gaps"
    echo $(((t1 - t0) / 1000000))
}
run_cli() {
    local t0 t1
    t0=$(now_ns)
    "$cli" --no-color -r "$reader" --log "$work/cli.log" "$work/apdus.txt" >/dev/null
    t1=$(now_ns)
    echo $(((t1 - t0) / 1000000))
}

windows=() clis=() ratios=()
run_cli >/dev/null
for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then w=$(run_window); c=$(run_cli); else c=$(run_cli); w=$(run_window); fi
    windows+=("$w") clis+=("$c")
    ratios+=("$(awk -v a="$w" -v b="$c" 'BEGIN {printf "%.3f", a / b}')")
done
echo "== $count APDUs, .list_$list, $rounds alternated rounds (whole processes, ms)"
echo "window median: $(printf '%s\n' "${windows[@]}" | median) ms"
echo "cli median:    $(printf '%s\n' "${clis[@]}" | median) ms"
echo "ratio window/cli, median of rounds: $(printf '%s\n' "${ratios[@]}" | median) (target <= 1.2)"
echo "longest gap of a 10 ms timer during the window's runs: median $(median <"$work/gaps") ms, worst $(sort -g "$work/gaps" | tail -1) ms (target <= 50)"

{
    echo ".define %V 00112233445566778899AABBCCDDEEFF"
    for ((i = 0; i < 100000; i++)); do echo ".display %V"; done
} >"$work/lines.txt"
echo "== a 100,000-line script of .display lines (no card) in the window"
for ((r = 0; r < 3; r++)); do "$window" "$work/lines.txt" 2>/dev/null; done
