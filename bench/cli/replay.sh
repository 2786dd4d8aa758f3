#!/usr/bin/env bash
# A replayed run against the same run through pcscd: the bench script (.power_on and N SELECTs of the card's
# security domain) recorded once with --report at the virtual card, then run through pcscd and replayed from the
# recording, alternated. Prints the median wall time of each, the median per-round ratio, and the peak memory of
# replays of recordings of N and 4N commands (it must not grow with the recording).
#
#   bench/cli/replay.sh [BUILD_DIR] [ROUNDS] [N]      defaults: build, 5, 10000
#
# Uses reader slot 0 ("Virtual PCD 00 00"); starts pcscd and the virtual card when needed and stops only what it
# started. Targets: the replay at least 10x faster than the run through pcscd; peak memory flat in the length.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
count=${3:-10000}
slot=0
reader="Virtual PCD 00 00"
command_line="00A4 0400 08 A000000151000000 (9000)"

cli=${QUILLON_BENCH_CLI:-$build/cli/quillon-cli}
peak=$build/bench/cli/quillon-bench-peak
export QUILLON_BUILD=$build
export QUILLON_E2E_STATE=$build/bench/cli/state
stack=$root/tests/e2e/stack.sh
for program in "$cli" "$peak"; do
    [[ -x $program ]] || { echo "replay.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d)
cleanup() {
    bash "$stack" card-down "$slot" || true
    bash "$stack" pcscd-down || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$stack" pcscd-up
bash "$stack" card-up "$slot"

script_of() {
    echo ".power_on"
    for ((i = 0; i < $1; i++)); do echo "$command_line"; done
}
script_of "$count" >"$work/bench.txt"
script_of $((4 * count)) >"$work/bench4.txt"

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.4f\n", (v[NR/2]+v[NR/2+1])/2}'; }
# One run; prints "SECONDS PEAK_KB CPU_SECONDS".
run() { "$peak" "$cli" --no-color "$@" 2>&1 >/dev/null | tail -1; }

echo "recording $count and $((4 * count)) commands at the virtual card through pcscd ..."
"$cli" --no-color -q -r "$reader" --report "$work/recorded.json" "$work/bench.txt" >/dev/null
"$cli" --no-color -q -r "$reader" --report "$work/recorded4.json" "$work/bench4.txt" >/dev/null

pcscd_s=() replay_s=() ratios=() replay_kb=() replay4_kb=() pcscd_kb=()
# The script is read whole before the run, so the program grows with it whatever the card path: the same scripts
# through pcscd show how much, and the replay must grow by no more.
read -r _ pcscd4_kb _ <<<"$(run -r "$reader" --log "$work/pcscd4.log" "$work/bench4.txt")"
for ((r = 0; r < rounds; r++)); do
    read -r ps pk _ <<<"$(run -r "$reader" --log "$work/pcscd.log" "$work/bench.txt")"
    pcscd_kb+=("$pk")
    read -r rs rk _ <<<"$(run --replay "$work/recorded.json" --log "$work/replay.log" "$work/bench.txt")"
    read -r _ rk4 _ <<<"$(run --replay "$work/recorded4.json" --log "$work/replay4.log" "$work/bench4.txt")"
    pcscd_s+=("$ps") replay_s+=("$rs") replay_kb+=("$rk") replay4_kb+=("$rk4")
    ratios+=("$(awk -v a="$ps" -v b="$rs" 'BEGIN {printf "%.2f", a / b}')")
done
printf '%s\n' "$(
    echo "runs of $count commands, $rounds rounds, alternated (medians):"
    echo "  through pcscd      $(printf '%s\n' "${pcscd_s[@]}" | median) s"
    echo "  replayed           $(printf '%s\n' "${replay_s[@]}" | median) s"
    echo "  ratio pcscd/replay $(printf '%s\n' "${ratios[@]}" | median) (target >= 10)"
    echo "peak memory (medians), replayed against the same script through pcscd:"
    echo "  $count commands: replay $(printf '%s\n' "${replay_kb[@]}" | median) kB, pcscd $(printf '%s\n' "${pcscd_kb[@]}" | median) kB (recording $(stat -c %s "$work/recorded.json") bytes)"
    echo "  $((4 * count)) commands: replay $(printf '%s\n' "${replay4_kb[@]}" | median) kB, pcscd $pcscd4_kb kB (recording $(stat -c %s "$work/recorded4.json") bytes)"
)"
