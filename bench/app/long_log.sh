#!/usr/bin/env bash
# The window's memory for long logs: scripts of comment lines (no card needed), run through .call so that the
# script files stay small, for 200,000, 1,000,000 and 5,000,000 comment lines; prints each run's line count and
# the memory it added to the window's peak (target: at most 64 MB for 5,000,000 lines). The log keeps its newest
# lines in memory and the older ones in a scratch file of XDG_RUNTIME_DIR.
#
#   bench/app/long_log.sh [BUILD_DIR]      default: build
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
window=$build/bench/app/quillon-bench-window
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

for ((i = 0; i < 5000; i++)); do
    printf '; comment line %04d of a long run, about as long as a logged APDU line is\n' "$i"
done >"$work/comments.txt"
for calls in 40 200 1000; do
    for ((i = 0; i < calls; i++)); do echo ".call comments.txt"; done >"$work/long.txt"
    printf '%9d comment lines: ' $((calls * 5000))
    (cd "$work" && "$window" "$work/long.txt" 2>/dev/null | tail -n 1)
done
