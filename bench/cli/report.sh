#!/usr/bin/env bash
# The cost of quillon-cli's JSON report against its plain log, without a card: a script of one .define and
# N .display lines, run with --log FILE and with --report FILE alternately. Prints, for each N, the median
# wall time and peak memory of each and the medians of the per-round ratios report/log.
#
#   bench/cli/report.sh [BUILD_DIR] [ROUNDS] [N...]      defaults: build, 5, 50000 200000
#
# QUILLON_BENCH_CLI=path runs another quillon-cli (e.g. an older build) in place of BUILD_DIR's.
# Targets: report time within 5x of the log's, peak memory within 2x and constant in N.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
shift $(($# > 2 ? 2 : $#))
sizes=("$@")
((${#sizes[@]})) || sizes=(50000 200000)

cli=${QUILLON_BENCH_CLI:-$build/cli/quillon-cli}
peak=$build/bench/cli/quillon-bench-peak
for program in "$cli" "$peak"; do
    [[ -x $program ]] || { echo "report.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.4f\n", (v[NR/2]+v[NR/2+1])/2}'; }

# One run; prints "SECONDS PEAK_KB CPU_SECONDS". Exit status 1 is a script that counted errors, which these never do.
run() {
    local kind=$1 script=$2 figures
    figures=$("$peak" "$cli" --no-color "--$kind" "$work/out.$kind" "$script" 2>&1 >/dev/null) || {
        echo "report.sh: quillon-cli --$kind failed: $figures" >&2
        exit 1
    }
    echo "$figures"
}

echo "quillon-cli --report vs --log: one .define and N .display lines, $rounds runs each, alternated"
for n in "${sizes[@]}"; do
    script=$work/display-$n.txt
    {
        echo ".define %V 00112233445566778899AABBCCDDEEFF"
        for ((i = 0; i < n; i++)); do echo ".display %V"; done
    } >"$script"
    log_s=() log_kb=() rep_s=() rep_kb=() time_ratio=() mem_ratio=()
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2 == 0)); then
            read -r ls lk _ <<<"$(run log "$script")"
            read -r rs rk _ <<<"$(run report "$script")"
        else
            read -r rs rk _ <<<"$(run report "$script")"
            read -r ls lk _ <<<"$(run log "$script")"
        fi
        log_s+=("$ls") log_kb+=("$lk") rep_s+=("$rs") rep_kb+=("$rk")
        time_ratio+=("$(awk -v a="$rs" -v b="$ls" 'BEGIN {printf "%.3f", a / b}')")
        mem_ratio+=("$(awk -v a="$rk" -v b="$lk" 'BEGIN {printf "%.3f", a / b}')")
    done
    report_mb=$(awk -v b="$(stat -c %s "$work/out.report")" 'BEGIN {printf "%.1f", b / 1e6}')
    log_mb=$(awk -v b="$(stat -c %s "$work/out.log")" 'BEGIN {printf "%.1f", b / 1e6}')
    awk -v n="$n" -v ls="$(printf '%s\n' "${log_s[@]}" | median)" -v lk="$(printf '%s\n' "${log_kb[@]}" | median)" \
        -v rs="$(printf '%s\n' "${rep_s[@]}" | median)" -v rk="$(printf '%s\n' "${rep_kb[@]}" | median)" \
        -v tr="$(printf '%s\n' "${time_ratio[@]}" | median)" -v mr="$(printf '%s\n' "${mem_ratio[@]}" | median)" \
        -v lmb="$log_mb" -v rmb="$report_mb" 'BEGIN {
        printf "N=%-7d --log %7.3f s %7.1f MB (%s MB file)   --report %7.3f s %7.1f MB (%s MB file)   ratio time %.2f (target 5), memory %.2f (target 2)\n",
            n, ls, lk / 1024, lmb, rs, rk / 1024, rmb, tr, mr }'
    echo "          per round (s) log: ${log_s[*]}   report: ${rep_s[*]}" >&2
done
