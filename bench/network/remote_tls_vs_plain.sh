#!/usr/bin/env bash
# What TLS costs a script run through dunmere against the virtual card behind pcscd: the same APDU lines through
# quillon-cli --remote on loopback, plain and over TLS with a client certificate (certificates made here with the
# openssl command); runs alternated, medians and their ratio printed, first unpinned, then with every process on
# CPU 0. Run it under the shared lock of the card stack:
#
#   flock /tmp/quillon-e2e.lock bash bench/network/remote_tls_vs_plain.sh [BUILD_DIR] [ROUNDS] [COMMANDS]
#                                                                           defaults: build, 7, 5000
#
# Target: TLS adds at most 10 % per APDU.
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
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/network/state
stack=$root/tests/e2e/stack.sh
for program in "$cli" "$daemon"; do
    [[ -x $program ]] || { echo "remote_tls_vs_plain.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d)
daemon_pids=()
pinned_pids=()
cleanup() {
    for entry in "${pinned_pids[@]}"; do
        taskset -a -p "${entry#*=}" "${entry%%=*}" >/dev/null 2>&1 || true
    done
    for pid in "${daemon_pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    bash "$stack" card-down "$slot" || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT

# A CA, the service's certificate for 127.0.0.1 and one client certificate.
(
    cd "$work"
    key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
    openssl req -x509 $key -days 2 -subj "/CN=Bench CA" -keyout ca.key -out ca.pem
    openssl req $key -subj "/CN=localhost" -keyout service.key -out service.csr
    printf 'subjectAltName=IP:127.0.0.1\n' >service.ext
    openssl x509 -req -in service.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile service.ext \
        -out service.pem
    openssl req $key -subj "/CN=bench" -keyout client.key -out client.csr
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem
    chmod 600 ./*.key
) >/dev/null 2>&1

bash "$stack" pcscd-up
bash "$stack" card-up "$slot"

start_daemon() {
    local ini=$1 port=$2
    "$daemon" --config "$ini" 2>"$ini.err" &
    daemon_pids+=($!)
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return
        sleep 0.05
    done
    echo "remote_tls_vs_plain.sh: dunmere did not start: $(cat "$ini.err")" >&2
    exit 1
}
# Below the system's ephemeral range, so no client socket of the machine holds the port.
plain_port=$((20000 + RANDOM % 12000))
tls_port=$((plain_port + 1))
section='[\SOFTWARE\Veltrane\NetworkReader]'
printf '%s\nPortNumber=%d\nListenAddress=127.0.0.1\n' "$section" "$plain_port" >"$work/plain.ini"
printf '%s\nPortNumber=%d\nListenAddress=127.0.0.1\nTlsCertificate=%s\nTlsKey=%s\nTlsClientCA=%s\n' "$section" \
    "$tls_port" "$work/service.pem" "$work/service.key" "$work/ca.pem" >"$work/tls.ini"
start_daemon "$work/plain.ini" "$plain_port"
start_daemon "$work/tls.ini" "$tls_port"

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
run_plain() { run_cli --remote "127.0.0.1:$plain_port"; }
run_tls() {
    run_cli --remote "tls://127.0.0.1:$tls_port" --tls-ca "$work/ca.pem" --tls-cert "$work/client.pem" \
        --tls-key "$work/client.key"
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

measure() {
    local label=$1 r p t
    local plains=() tlss=() ratios=()
    run_plain >/dev/null # warm-up
    run_tls >/dev/null
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2 == 0)); then
            p=$(run_plain); t=$(run_tls)
        else
            t=$(run_tls); p=$(run_plain)
        fi
        plains+=("$p"); tlss+=("$t")
        ratios+=("$(awk -v p="$p" -v t="$t" 'BEGIN {printf "%.4f", t / p}')")
    done
    local mp mt mr
    mp=$(printf '%s\n' "${plains[@]}" | median)
    mt=$(printf '%s\n' "${tlss[@]}" | median)
    mr=$(printf '%s\n' "${ratios[@]}" | median)
    awk -v lb="$label" -v p="$mp" -v t="$mt" -v r="$mr" 'BEGIN {
        printf "%-9s plain %6.1f us/APDU   TLS %6.1f us/APDU   median TLS/plain %.3f (%+.1f %%, %s target 10 %%)\n",
            lb, p / 1000, t / 1000, r, (r - 1) * 100, (r <= 1.10) ? "within" : "ABOVE" }'
    echo "          per round (ns) plain: ${plains[*]}" >&2
    echo "          per round (ns) TLS: ${tlss[*]}" >&2
}

echo "quillon-cli --remote through dunmere against the virtual card, plain vs TLS: $count commands a run," \
    "$rounds runs each, alternated"
pin=""
measure unpinned

for pid in $(pgrep -x pcscd) $(cat "$QUILLON_E2E_STATE/card-$slot.pid") "${daemon_pids[@]}"; do
    mask=$(taskset -p "$pid" | awk '{print $NF}')
    pinned_pids+=("$pid=$mask")
    taskset -a -p -c 0 "$pid" >/dev/null
done
pin="taskset -c 0"
measure pinned
