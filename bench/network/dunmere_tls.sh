#!/usr/bin/env bash
# TLS against plain through the daemon on loopback (card layer answering at once): the time per APDU and per
# new connection (TCP, the TLS handshake with a client certificate, one keep-alive), repetitions of the four
# variants interleaved at random, medians printed, first unpinned, then with the whole process on CPU 0.
#
#   bench/network/dunmere_tls.sh [BUILD_DIR] [REPETITIONS]      defaults: build, 9
#
# Targets: TLS adds at most 10 % per APDU; a new TLS connection with a client certificate takes under 20 ms.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
repetitions=${2:-9}
bench=$build/bench/network/bench_dunmere_tls
[[ -x $bench ]] || { echo "dunmere_tls.sh: $bench not built" >&2; exit 2; }

measure() {
    local label=$1
    shift
    "$@" "$bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
        awk -F, -v label="$label" '
            $1 ~ /_median"?$/ {
                name = $1; gsub(/"/, "", name)
                unit = $5; gsub(/"/, "", unit)
                value = $3 * (unit == "ms" ? 1000 : unit == "ns" ? 0.001 : 1)
                if (name ~ /Apdu.*tls:1/) apdu_tls = value
                if (name ~ /Apdu.*tls:0/) apdu_plain = value
                if (name ~ /NewConnection.*tls:1/) conn_tls = value
                if (name ~ /NewConnection.*tls:0/) conn_plain = value
            }
            END {
                extra = (apdu_tls - apdu_plain) / apdu_plain * 100
                printf "%-9s per APDU: plain %6.2f us  TLS %6.2f us  (+%.2f us, %+.1f %%, %s target 10 %%)\n",
                    label, apdu_plain, apdu_tls, apdu_tls - apdu_plain, extra, extra <= 10 ? "within" : "ABOVE"
                printf "%-9s new connection: plain %6.3f ms  TLS with client certificate %6.3f ms (%s target 20 ms)\n",
                    label, conn_plain / 1000, conn_tls / 1000, conn_tls <= 20000 ? "within" : "ABOVE"
            }'
}

echo "dunmere over loopback, TLS against plain: $repetitions repetitions of each, interleaved, medians"
measure unpinned
measure pinned taskset -c 0
