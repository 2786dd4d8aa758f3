#!/usr/bin/env bash
# The card-state watch's figures against pcscd and the virtual card on slot 0, side by side: the benchmarks run in
# interleaved repetitions and the medians are printed with their ratio to the run without a watch. Take the shared
# lock of pcscd first: flock /tmp/quillon-vpcd.lock bash bench/cardaccess/card_watch.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
build=${1:-build}
repetitions=${2:-5}
export QUILLON_BUILD=$build
stack=tests/e2e/stack.sh
bash "$stack" pcscd-up
bash "$stack" card-up 0
trap 'bash "$stack" card-down 0 || true; bash "$stack" pcscd-down || true' EXIT
state=${QUILLON_E2E_STATE:-$build/tests/e2e/state}
export QUILLON_BENCH_CARD_PID=$(cat "$state/card-0.pid")
json=$(mktemp)
"$build/bench/cardaccess/quillon-bench-card-watch" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true ${QUILLON_BENCH_FILTER:+--benchmark_filter=$QUILLON_BENCH_FILTER} \
    --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
base = next((r for n, r in medians.items() if n.startswith("ApduWithWatch/watch:0")), None)
floor = next((r for n, r in medians.items() if n.startswith("InsertedCardFloor")), None)
for name, r in sorted(medians.items()):
    line = f"{name:45} median {r['real_time']:9.2f} {r['time_unit']}"
    if name.startswith("ApduWithWatch") and base:
        # Repetitions ran interleaved: each is set against the same repetition without a watch.
        own = {x["repetition_index"]: x["real_time"] for x in runs
               if x["run_name"] == name and x.get("run_type") == "iteration"}
        alone = {x["repetition_index"]: x["real_time"] for x in runs
                 if x["run_name"] == base["run_name"] and x.get("run_type") == "iteration"}
        ratios = sorted(own[i] / alone[i] for i in own if i in alone)
        line += f"   median of ratios to no watch {ratios[len(ratios) // 2]:.3f}"
    if name.startswith("InsertedCard") and floor:
        line += f"   beyond the floor {r['real_time'] - floor['real_time']:+8.2f} {r['time_unit']}"
    print(line)
PY
rm -f "$json"
