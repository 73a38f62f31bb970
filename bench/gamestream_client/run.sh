#!/usr/bin/env bash
# The client's reception against what it is built on:
#  1. the reception worker fed over loopback by the host's own datagrams (1080p60, 20 Mbit/s,
#     FEC 20 %, 2 % dropped) beside a recvmmsg + OpenSSL open loop on the same datagrams, runs
#     interleaved, medians of whole-process CPU per frame;
#  2. in memory: the frame assembler with AES-GCM and FEC beside an OpenSSL open-only loop, and a
#     256-shard block's reconstruction beside ISA-L's ec_encode_data on the same decode rows.
#   bench/gamestream_client/run.sh [build dir] [frames per run] [rounds]   (default build/default 120 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
dir="$build/bench/gamestream_client"
cmake --build "$build" --target velmora_gamestream_client_bench velmora_gamestream_client_loopback >/dev/null
"$dir/velmora_gamestream_client_loopback" "${2:-120}" "${3:-5}" 2>&1 | grep -v '^\[' || true
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$dir/velmora_gamestream_client_bench" --benchmark_format=json --benchmark_min_time=0.5 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    runs[name] = b.get("cpu_us_per_frame_all_threads", b.get("cpu_us_per_block_all_threads"))
ours, ref = runs["BM_ClientReception"], runs["BM_OpenSslOpenOnly"]
print("in memory: frame assembler %.1f us CPU/frame, OpenSSL open only %.1f us/frame, ratio %.2f" % (ours, ref, ours / ref))
for lost in (43, 5):
    isal = runs["BM_IsalDecodeRows/%d" % lost]
    for pat, what in ((16, "a new loss pattern each block"), (1, "the same losses each block")):
        key = "BM_Reconstruct256/%d/%d" % (lost, pat)
        if key in runs:
            print("213+43 block, %d data shards lost, %s: reconstruct %.1f us, ec_encode_data on the decode rows %.1f us, ratio %.2f"
                  % (lost, what, runs[key], isal, runs[key] / isal))
PY
