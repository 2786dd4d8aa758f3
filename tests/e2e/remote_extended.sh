#!/usr/bin/env bash
# The longest commands and answers that pcscd and vpcd carry go through dunmere whole, plain and over TLS: a 3E
# write of 65,528 bytes to the virtual card's large file, read back and compared, and an answer of 65,533 bytes.
#
#   remote_extended.sh CLI DAEMON READER
set -euo pipefail
cli=$1 daemon=$2 reader=$3

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "remote_extended.sh: $*" >&2; exit 1; }

cd "$work"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; chmod 600 "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=quillon-extended-test-ca 2>/dev/null
issue() {
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
        -extfile <(printf '%s\n' "$2") 2>/dev/null
}
issue service 'subjectAltName=DNS:localhost,IP:127.0.0.1'
issue runner 'extendedKeyUsage=clientAuth'

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
        echo $((30000 + RANDOM % 20000))
}
start_daemon() { # NAME PORT [TLS settings]
    printf '[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=%d\nListenAddress=127.0.0.1\n%s' "$2" "${3:-}" >"$1.ini"
    "$daemon" --config "$1.ini" -v 2>"$1.err" &
    pids+=($!)
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return
        sleep 0.05
    done
    fail "the $1 daemon did not start: $(cat "$1.err")"
}
plain_port=$(free_port)
start_daemon plain "$plain_port"
tls_port=$(free_port)
start_daemon tls "$tls_port" \
    "$(printf 'TlsCertificate=%s\nTlsKey=%s\nTlsClientCA=%s\n' "$work/service.pem" "$work/service.key" "$work/ca.pem")"

largest=$(head -c 65528 /dev/zero | tr '\0' '\132' | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)
{
    echo ".power_on"
    echo "00A4 0400 09 F05155494C4C4F4E01 (9000)"
    echo "00A4 000C 02 0103 (9000)"
    echo "00D6 0000 00 FFF8 $largest (9000)"
    echo "00B0 0000 00 FFF8 [$largest] (9000)"
    echo "00B0 0000 00 FFFD (9000)"
} >extended.txt

run() { # NAME ARGS...
    local name=$1 status=0
    shift
    "$cli" --no-color -r "$reader" "$@" --log "$name.log" --report "$name.json" extended.txt >/dev/null 2>"$name.cli.err" ||
        status=$?
    [[ $status -eq 0 ]] || { head -c 3000 "$name.log"; cat "$name.cli.err" "$name.err" >&2 || true; fail "$name run exited $status"; }
    grep -q 'Command     00 D6 00 00  00 FF F8' "$name.log" || fail "$name: the longest command is not in the log"
    # The longest command and answer (65,535 bytes each) whole in the report, two hex digits a byte.
    python3 - "$name.json" <<'PY' || fail "$name: the report does not carry the longest command and answer whole"
import json, sys
lines = json.load(open(sys.argv[1]))["scripts"][0]["lines"]
exchanges = [e for l in lines for e in l.get("exchanges", [])]
longest = 2 * 65535
sys.exit(0 if any(len(e["command"]) == longest for e in exchanges)
         and any(len(e.get("response", "")) == longest for e in exchanges) else 1)
PY
}
run plain --remote "127.0.0.1:$plain_port"
run tls --remote "tls://localhost:$tls_port" --tls-ca ca.pem --tls-cert runner.pem --tls-key runner.key
grep -q 'Connect: 127.0.0.1' tls.err || fail "the TLS daemon logged no connection"
echo "the longest command and answer pass through dunmere, plain and over TLS"
