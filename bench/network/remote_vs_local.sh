#!/usr/bin/env bash
# What the network reader costs on top of a local reader: the same 5,000 APDU lines through
# quillon-cli --remote and dunmere on loopback, through quillon-cli locally against the same virtual card,
# and loopback TCP round trips of a 4-byte frame; runs alternated, medians and median ratios printed,
# first unpinned, then with every process on CPU 0.
#
#   bench/network/remote_vs_local.sh [BUILD_DIR] [ROUNDS] [COMMANDS]      defaults: build, 7, 5000
#
# Target: (remote - local) per APDU no more than 1.2 loopback round trips.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-7}
count=${3:-5000}
slot=${QUILLON_BENCH_SLOT:-0}
reader="Virtual PCD 00 0$slot"
command_line="00A4 0400 08 A000000151000000 (9000)"

cli=$build/cli/quillon-cli
daemon=$build/service/dunmere
loopback=$build/bench/network/quillon-bench-loopback
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/network/state
stack=$root/tests/e2e/stack.sh
for program in "$cli" "$daemon" "$loopback"; do
    [[ -x $program ]] || { echo "remote_vs_local.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d)
daemon_pid=""
pinned_pids=()
cleanup() {
    for entry in "${pinned_pids[@]}"; do
        taskset -a -p "${entry#*=}" "${entry%%=*}" >/dev/null 2>&1 || true
    done
    [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    bash "$stack" card-down "$slot" || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$stack" pcscd-up
bash "$stack" card-up "$slot"

port=$((20000 + RANDOM % 20000))
printf '[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=%d\nListenAddress=127.0.0.1\n' "$port" >"$work/dunmere.ini"
"$daemon" --config "$work/dunmere.ini" 2>"$work/dunmere.err" &
daemon_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

script=$work/bench.txt
{
    echo ".power_on"
    for ((i = 0; i < count; i++)); do echo "$command_line"; done
} >"$script"

now_ns() { date +%s%N; }
run_cli() {
    local t0 t1
    t0=$(now_ns)
    $pin "$cli" --no-color -r "$reader" "$@" --log "$work/cli.log" "$script" >/dev/null
    t1=$(now_ns)
    echo $(((t1 - t0) / count))
}
run_local() { run_cli; }
run_remote() { run_cli --remote "127.0.0.1:$port"; }
run_loopback() { $pin "$loopback" "$count"; }

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

measure() {
    local label=$1 r l m t
    local locals=() remotes=() trips=() extras=()
    run_remote >/dev/null # warm-up: the daemon's first connection and pcscd's
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2 == 0)); then
            l=$(run_local); m=$(run_remote); t=$(run_loopback)
        else
            t=$(run_loopback); m=$(run_remote); l=$(run_local)
        fi
        locals+=("$l"); remotes+=("$m"); trips+=("$t")
        extras+=("$(awk -v m="$m" -v l="$l" -v t="$t" 'BEGIN {printf "%.4f", (m - l) / t}')")
    done
    local ml mm mt mx
    ml=$(printf '%s\n' "${locals[@]}" | median)
    mm=$(printf '%s\n' "${remotes[@]}" | median)
    mt=$(printf '%s\n' "${trips[@]}" | median)
    mx=$(printf '%s\n' "${extras[@]}" | median)
    awk -v lb="$label" -v l="$ml" -v m="$mm" -v t="$mt" -v x="$mx" 'BEGIN {
        printf "%-9s local %6.1f us/APDU   remote %6.1f us/APDU   loopback RTT %5.1f us   median (remote-local)/RTT %.2f (%s target 1.2)\n",
            lb, l / 1000, m / 1000, t / 1000, x, (x <= 1.2) ? "within" : "ABOVE" }'
    echo "          per round (ns) local: ${locals[*]}" >&2
    echo "          per round (ns) remote: ${remotes[*]}" >&2
    echo "          per round (ns) loopback: ${trips[*]}" >&2
}

echo "quillon-cli --remote through dunmere vs local: $count commands a run, $rounds runs each, alternated"
pin=""
measure unpinned

for pid in $(pgrep -x pcscd) $(cat "$QUILLON_E2E_STATE/card-$slot.pid") "$daemon_pid"; do
    mask=$(taskset -p "$pid" | awk '{print $NF}')
    pinned_pids+=("$pid=$mask")
    taskset -a -p -c 0 "$pid" >/dev/null
done
pin="taskset -c 0"
measure pinned
