#!/usr/bin/env bash
# The CI examples cannot rot: runs the job commands that the three pipelines of examples/ci call (quillon-ci.sh)
# against the virtual card behind dunmere over TLS with client certificates, then replays the recording without
# a reader, and checks that each pipeline calls both jobs and publishes their JUnit files.
#
#   ci_examples.sh CLI DAEMON EXAMPLES READER
set -euo pipefail
cli=$1 daemon=$2 examples=$3 reader=$4

work=$(mktemp -d)
daemon_pid=""
cleanup() {
    [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ci_examples.sh: $*" >&2; exit 1; }

for pipeline in gitlab-ci.yml github-actions.yml Jenkinsfile; do
    file=$examples/ci/$pipeline
    grep -q 'examples/ci/quillon-ci.sh reader ' "$file" || fail "$pipeline runs no reader job through quillon-ci.sh"
    grep -q 'examples/ci/quillon-ci.sh replay ' "$file" || fail "$pipeline runs no replay job through quillon-ci.sh"
    grep -q 'junit' "$file" || fail "$pipeline publishes no JUnit file"
done

# A CA, the daemon's certificate and a runner's client certificate, as a lab would hand them out.
cd "$work"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; chmod 600 "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=quillon-ci-test-ca 2>/dev/null
issue() {
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
        -extfile <(printf '%s\n' "$2") 2>/dev/null
}
issue service 'subjectAltName=DNS:localhost,IP:127.0.0.1'
issue runner 'extendedKeyUsage=clientAuth'

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((30000 + RANDOM % 20000)))
printf '[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=%d\nListenAddress=127.0.0.1\nTlsCertificate=%s\nTlsKey=%s\nTlsClientCA=%s\n' \
    "$port" "$work/service.pem" "$work/service.key" "$work/ca.pem" >dunmere.ini
"$daemon" --config dunmere.ini -v 2>dunmere.err &
daemon_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

export QUILLON_CLI=$cli DUNMERE_PORT=$port
scripts=("$examples/basic.txt" "$examples/scp02.txt")
QUILLON_TLS_CA=$work/ca.pem QUILLON_TLS_CERT=$work/runner.pem QUILLON_TLS_KEY=$work/runner.key \
    "$examples/ci/quillon-ci.sh" reader localhost "$reader" out/card "${scripts[@]}" >/dev/null ||
    { cat out/card/run.log dunmere.err >&2 || true; fail "the reader job failed"; }
"$examples/ci/quillon-ci.sh" replay out/card/recording.json out/replay "${scripts[@]}" >/dev/null 2>replay.err ||
    { cat out/replay/run.log replay.err >&2 || true; fail "the replay job failed"; }

for job in card replay; do
    grep -q '<testsuite ' "out/$job/junit.xml" || fail "the $job job wrote no JUnit suite"
    grep -q 'failures="0"' "out/$job/junit.xml" || fail "the $job job's JUnit file has failures"
    [[ $(grep -c '<testcase ' "out/$job/junit.xml") -eq ${#scripts[@]} ]] || fail "the $job job's JUnit file lacks cases"
done
timeless() { grep -v -e '^Started: ' -e '^Script execution time: ' "$1"; }
diff <(timeless out/card/run.log) <(timeless out/replay/run.log) || fail "the replayed log differs from the card's"
grep -q 'replaying' replay.err || fail "the replay job did not say that it replays"
echo "the CI examples' jobs pass at the card over TLS and in replay"
