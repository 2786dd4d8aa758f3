#!/usr/bin/env bash
# quillon-cli against the floor of the PC/SC stack: the same commands through quillon-cli (log to a file)
# and through a bare SCardTransmit loop, on the same reader and virtual card, runs alternated, first
# unpinned and then with every process of the stack on CPU 0. Prints the medians and the median ratio.
#
#   bench/cli/run.sh [BUILD_DIR] [ROUNDS] [COMMANDS]      defaults: build, 7, 5000
#
# Uses reader slot 0 ("Virtual PCD 00 00"); starts pcscd and the virtual card when needed and stops only
# what it started. Targets: the runner within 1.10x of the bare loop unpinned, 1.20x pinned.
# QUILLON_BENCH_CLI=path runs another quillon-cli (e.g. an older build) in place of BUILD_DIR's.
# QUILLON_BENCH_REPORT=1 also runs quillon-cli with --report in each round and prints its ratio to the bare loop
# and the median of its per-round ratio to the run without the report (target: within 1.02).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-7}
count=${3:-5000}
slot=0
reader="Virtual PCD 00 00"
# SELECT of the card's security domain by its AID: answered 9000 with an FCI.
command_hex=00A4040008A000000151000000
command_line="00A4 0400 08 A000000151000000 (9000)"

cli=${QUILLON_BENCH_CLI:-$build/cli/quillon-cli}
bare=$build/bench/cli/quillon-bench-bare
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/cli/state
stack=$root/tests/e2e/stack.sh
for program in "$cli" "$bare"; do
    [[ -x $program ]] || { echo "run.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d)
pinned_pids=()
cleanup() {
    for entry in "${pinned_pids[@]}"; do
        taskset -a -p "${entry#*=}" "${entry%%=*}" >/dev/null 2>&1 || true
    done
    bash "$stack" card-down "$slot" || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$stack" pcscd-up
bash "$stack" card-up "$slot"

script=$work/bench.txt
{
    echo ".power_on"
    for ((i = 0; i < count; i++)); do echo "$command_line"; done
} >"$script"

now_ns() { date +%s%N; }

# One timed run of each program, as whole processes, so that both pay their start-up and connection.
run_bare() {
    local t0 t1
    t0=$(now_ns)
    $pin "$bare" "$reader" "$count" "$command_hex" 9000 2>/dev/null
    t1=$(now_ns)
    echo $(((t1 - t0) / count))
}
run_cli() {
    local t0 t1
    t0=$(now_ns)
    $pin "$cli" --no-color -r "$reader" --log "$work/cli.log" "$@" "$script" >/dev/null
    t1=$(now_ns)
    echo $(((t1 - t0) / count))
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

measure() {
    local label=$1 target=$2 r b c
    local bares=() clis=() ratios=() reps=() rep_ratios=() rep_cli=() p
    run_bare >/dev/null # warm-up of the stack
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2 == 0)); then
            b=$(run_bare)
            c=$(run_cli)
            [[ -z ${QUILLON_BENCH_REPORT:-} ]] || p=$(run_cli --report "$work/cli.json")
        else
            [[ -z ${QUILLON_BENCH_REPORT:-} ]] || p=$(run_cli --report "$work/cli.json")
            c=$(run_cli)
            b=$(run_bare)
        fi
        bares+=("$b")
        clis+=("$c")
        ratios+=("$(awk -v c="$c" -v b="$b" 'BEGIN {printf "%.4f", c / b}')")
        if [[ -n ${QUILLON_BENCH_REPORT:-} ]]; then
            reps+=("$p")
            rep_ratios+=("$(awk -v c="$p" -v b="$b" 'BEGIN {printf "%.4f", c / b}')")
            rep_cli+=("$(awk -v p="$p" -v c="$c" 'BEGIN {printf "%.4f", p / c}')")
        fi
    done
    local mb mc mr verdict
    mb=$(printf '%s\n' "${bares[@]}" | median)
    mc=$(printf '%s\n' "${clis[@]}" | median)
    mr=$(printf '%s\n' "${ratios[@]}" | median)
    verdict=$(awk -v r="$mr" -v t="$target" 'BEGIN {print (r <= t) ? "within" : "ABOVE"}')
    awk -v l="$label" -v b="$mb" -v c="$mc" -v r="$mr" -v v="$verdict" -v t="$target" 'BEGIN {
        printf "%-9s bare loop %6.1f us/APDU   quillon-cli %6.1f us/APDU   median ratio %.3f (%s target %.2f)\n",
            l, b / 1000, c / 1000, r, v, t }'
    echo "          per round (ns/APDU) bare: ${bares[*]}" >&2
    echo "          per round (ns/APDU) cli:  ${clis[*]}" >&2
    if [[ -n ${QUILLON_BENCH_REPORT:-} ]]; then
        awk -v c="$(printf '%s\n' "${reps[@]}" | median)" -v r="$(printf '%s\n' "${rep_ratios[@]}" | median)" \
            -v q="$(printf '%s\n' "${rep_cli[@]}" | median)" 'BEGIN {
            printf "          with --report           quillon-cli %6.1f us/APDU   median ratio %.3f   report/no report %.3f (target 1.02)\n",
                c / 1000, r, q }'
        echo "          per round (ns/APDU) report: ${reps[*]}" >&2
    fi
}

echo "quillon-cli vs bare SCardTransmit loop: $count commands a run, $rounds runs each, alternated"
pin=""
measure unpinned 1.10

# Pin the card and pcscd (every thread) to CPU 0 as well; their masks are put back at the end.
for pid in $(pgrep -x pcscd) $(cat "$QUILLON_E2E_STATE/card-$slot.pid"); do
    mask=$(taskset -p "$pid" | awk '{print $NF}')
    pinned_pids+=("$pid=$mask")
    taskset -a -p -c 0 "$pid" >/dev/null
done
pin="taskset -c 0"
measure pinned 1.20
