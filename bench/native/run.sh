#!/usr/bin/env bash
# NativeBridge beside direct calls of the native library's exports, in one run; prints the
# wall-time ratio of each path and the allocations per call (the bridge's own should be its
# result only: one array for a packet, the list and the rebuilt shards for a block).
#   bench/native/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/native/velmora_native_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_native_bench
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.2 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for label, direct, bridge in (("gcm128Decrypt, 1,400-byte packets", "BM_GcmDirect", "BM_GcmBridge"),
                              ("fecReconstruct, 20+4 shards, two lost", "BM_FecDirect", "BM_FecBridge")):
    d, b = runs[direct], runs[bridge]
    # The library allocates inside its own calls; what the bridge adds is the difference.
    print("%-40s direct %8.1f ns  bridge %8.1f ns  ratio %.2f  allocations per call: library %.1f, bridge's own %.1f"
          % (label, d["real_time"], b["real_time"], b["real_time"] / d["real_time"], d["allocs_per_call"],
             b["allocs_per_call"] - d["allocs_per_call"]))
PY
