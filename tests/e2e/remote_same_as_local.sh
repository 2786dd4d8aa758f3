#!/usr/bin/env bash
# A script gives the same log through dunmere as on the local reader: runs it both ways against the virtual
# card and compares the logs, leaving out the lines that carry the time of day or the run's duration.
#
#   remote_same_as_local.sh CLI DAEMON SCRIPT READER
set -euo pipefail
cli=$1 daemon=$2 script=$3 reader=$4

work=$(mktemp -d)
daemon_pid=""
cleanup() {
    [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A free port from the kernel, handed to the daemon through its settings file.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((30000 + RANDOM % 20000)))
printf '[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=%d\nListenAddress=127.0.0.1\n' "$port" >"$work/dunmere.ini"
"$daemon" --config "$work/dunmere.ini" -v 2>"$work/dunmere.err" &
daemon_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

status=0
"$cli" --no-color -r "$reader" --log "$work/local.log" "$script" >/dev/null || status=$?
[[ $status -eq 0 ]] || { echo "local run exited $status"; cat "$work/local.log"; exit 1; }
"$cli" --no-color -r "$reader" --remote "127.0.0.1:$port" --log "$work/remote.log" "$script" >/dev/null || status=$?
[[ $status -eq 0 ]] || { echo "remote run exited $status"; cat "$work/remote.log" "$work/dunmere.err"; exit 1; }

timeless() { grep -v -e '^Started: ' -e '^Script execution time: ' -e 'Duration' "$1"; }
if ! diff <(timeless "$work/local.log") <(timeless "$work/remote.log"); then
    echo "the remote log differs from the local one (above: < local, > remote)"
    exit 1
fi
grep -q 'Connect: 127.0.0.1' "$work/dunmere.err" || { echo "the daemon logged no connection"; exit 1; }
echo "local and remote logs agree ($(wc -l <"$work/local.log") lines)"
