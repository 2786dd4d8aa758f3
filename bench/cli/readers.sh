#!/usr/bin/env bash
# quillon-cli on both virtual readers at once against one reader after the other: the same script of N commands,
# runs alternated. Prints the median wall times, the median ratio parallel/sequential and the runner's CPU time per
# APDU in each (the parallel run must not pay more per command than single-reader runs).
#
#   bench/cli/readers.sh [BUILD_DIR] [ROUNDS] [COMMANDS]      defaults: build, 7, 5000
#
# Uses both reader slots ("Virtual PCD 00 00" and "Virtual PCD 00 01"); starts pcscd and the virtual cards when
# needed and stops only what it started. Run it under the shared lock of the PC/SC stack:
#   flock /tmp/quillon-e2e.lock bash bench/cli/readers.sh
# Targets: parallel wall time within 0.70x of the sequential one; CPU per APDU within 1.10x of single runs.
# The same ratio of two bare SCardTransmit loops (no quillon code) is printed beside it: how far the PC/SC stack
# itself lets two readers overlap on this machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-7}
count=${3:-5000}
readers=("Virtual PCD 00 00" "Virtual PCD 00 01")
command_line="00A4 0400 08 A000000151000000 (9000)"

cli=${QUILLON_BENCH_CLI:-$build/cli/quillon-cli}
peak=$build/bench/cli/quillon-bench-peak
bare=$build/bench/cli/quillon-bench-bare
command_hex=00A4040008A000000151000000
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/cli/state
stack=$root/tests/e2e/stack.sh
for program in "$cli" "$peak" "$bare"; do
    [[ -x $program ]] || { echo "readers.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d)
cleanup() {
    bash "$stack" card-down 0 || true
    bash "$stack" card-down 1 || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$stack" pcscd-up
bash "$stack" card-up 0
bash "$stack" card-up 1

script=$work/bench.txt
{
    echo ".power_on"
    for ((i = 0; i < count; i++)); do echo "$command_line"; done
} >"$script"

# One process; prints "SECONDS CPU_SECONDS".
run() {
    local figures
    # -q: the single-reader runs would also copy the log to standard output, which the parallel run does not.
    figures=$("$peak" "$cli" --no-color -q "$@" "$script" 2>&1 >/dev/null) || {
        echo "readers.sh: quillon-cli $* failed: $figures" >&2
        exit 1
    }
    awk '{print $1, $3}' <<<"$figures"
}
sequential() {
    local s0 c0 s1 c1
    read -r s0 c0 <<<"$(run -r "${readers[0]}" --log "$work/0.log")"
    read -r s1 c1 <<<"$(run -r "${readers[1]}" --log "$work/1.log")"
    awk -v a="$s0" -v b="$s1" -v c="$c0" -v d="$c1" 'BEGIN {printf "%.4f %.4f\n", a + b, c + d}'
}
parallel() { run -r "${readers[0]}" -r "${readers[1]}" --log "$work/logs/"; }
now_ns() { date +%s%N; }
# The floor: prints "SEQUENTIAL_SECONDS PARALLEL_SECONDS" of two bare loops.
bare_pair() {
    local t0 t1 t2
    t0=$(now_ns)
    "$bare" "${readers[0]}" "$count" "$command_hex" 9000 2>/dev/null
    "$bare" "${readers[1]}" "$count" "$command_hex" 9000 2>/dev/null
    t1=$(now_ns)
    "$bare" "${readers[0]}" "$count" "$command_hex" 9000 2>/dev/null &
    "$bare" "${readers[1]}" "$count" "$command_hex" 9000 2>/dev/null
    wait
    t2=$(now_ns)
    awk -v a="$((t1 - t0))" -v b="$((t2 - t1))" 'BEGIN {printf "%.4f %.4f\n", a / 1e9, b / 1e9}'
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.4f\n", (v[NR/2]+v[NR/2+1])/2}'; }

echo "quillon-cli on two readers at once vs one after the other: $count commands a reader, $rounds runs each, alternated"
parallel >/dev/null # warm-up of the stack
seq_s=() seq_c=() par_s=() par_c=() ratios=() cpu_ratios=() floor_ratios=()
for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
        read -r ss sc <<<"$(sequential)"
        read -r ps pc <<<"$(parallel)"
    else
        read -r ps pc <<<"$(parallel)"
        read -r ss sc <<<"$(sequential)"
    fi
    seq_s+=("$ss") seq_c+=("$sc") par_s+=("$ps") par_c+=("$pc")
    ratios+=("$(awk -v a="$ps" -v b="$ss" 'BEGIN {printf "%.4f", a / b}')")
    cpu_ratios+=("$(awk -v a="$pc" -v b="$sc" 'BEGIN {printf "%.4f", a / b}')")
    read -r bs bp <<<"$(bare_pair)"
    floor_ratios+=("$(awk -v a="$bp" -v b="$bs" 'BEGIN {printf "%.4f", a / b}')")
done
awk -v n="$((2 * count))" -v ss="$(printf '%s\n' "${seq_s[@]}" | median)" -v ps="$(printf '%s\n' "${par_s[@]}" | median)" \
    -v sc="$(printf '%s\n' "${seq_c[@]}" | median)" -v pc="$(printf '%s\n' "${par_c[@]}" | median)" \
    -v r="$(printf '%s\n' "${ratios[@]}" | median)" -v cr="$(printf '%s\n' "${cpu_ratios[@]}" | median)" \
    -v fr="$(printf '%s\n' "${floor_ratios[@]}" | median)" 'BEGIN {
    printf "sequential %.3f s   parallel %.3f s   median ratio %.3f (%s target 0.70)   bare loops: median ratio %.3f\n",
        ss, ps, r, r <= 0.70 ? "within" : "ABOVE", fr
    printf "runner CPU per APDU: single-reader runs %.1f us   parallel run %.1f us   median ratio %.3f (%s target 1.10)\n",
        sc * 1e6 / n, pc * 1e6 / n, cr, cr <= 1.10 ? "within" : "ABOVE" }'
echo "          per round (s) sequential: ${seq_s[*]}" >&2
echo "          per round (s) parallel:   ${par_s[*]}" >&2
echo "          per round bare ratio:     ${floor_ratios[*]}" >&2
