#!/usr/bin/env bash
# The job commands of the CI examples (GitLab CI, GitHub Actions, Jenkins), kept in one place so that the three
# pipelines run the same steps and a test can run them against the virtual card and the daemon.
#
#   quillon-ci.sh reader HOST READER OUT SCRIPT...   run the scripts on READER of the dunmere daemon on HOST, over
#                                                   TLS; writes OUT/junit.xml, OUT/run.log and the recording
#                                                   OUT/recording.json
#   quillon-ci.sh replay RECORDING OUT SCRIPT...     run the scripts against a recording, without a reader; writes
#                                                   OUT/junit.xml and OUT/run.log
#
# Environment: QUILLON_CLI (default quillon-cli); for "reader": DUNMERE_PORT (default 2007) and the TLS files
# QUILLON_TLS_CA (the CA of the daemon's certificate), QUILLON_TLS_CERT and QUILLON_TLS_KEY (this runner's
# client certificate and key; CI systems hand them over as secret files).
# Exit status: quillon-cli's (0 passed, 1 a line failed, 2 set-up, 3 the reader service out of reach).
set -euo pipefail

cli=${QUILLON_CLI:-quillon-cli}

usage() {
    echo "usage: quillon-ci.sh reader HOST READER OUT SCRIPT... | replay RECORDING OUT SCRIPT..." >&2
    exit 2
}

[[ $# -ge 1 ]] || usage
job=$1
shift
case $job in
reader)
    [[ $# -ge 4 ]] || usage
    host=$1 reader=$2 out=$3
    shift 3
    : "${QUILLON_TLS_CA:?the CA file of the certificate of the daemon}"
    : "${QUILLON_TLS_CERT:?the client certificate of this runner}"
    : "${QUILLON_TLS_KEY:?the client key of this runner}"
    mkdir -p "$out"
    exec "$cli" --no-color --remote "tls://$host:${DUNMERE_PORT:-2007}" --tls-ca "$QUILLON_TLS_CA" \
        --tls-cert "$QUILLON_TLS_CERT" --tls-key "$QUILLON_TLS_KEY" -r "$reader" \
        --junit "$out/junit.xml" --log "$out/run.log" --report "$out/recording.json" "$@"
    ;;
replay)
    [[ $# -ge 3 ]] || usage
    recording=$1 out=$2
    shift 2
    mkdir -p "$out"
    exec "$cli" --no-color --replay "$recording" --junit "$out/junit.xml" --log "$out/run.log" "$@"
    ;;
*) usage ;;
esac
