#!/usr/bin/env bash
# The client's reception (assembly, AES-GCM, FEC repair) against a loop that only opens the same
# datagrams with OpenSSL; prints CPU per frame and the ratio.
#   bench/gamestream_client/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/gamestream_client/velmora_gamestream_client_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_gamestream_client_bench
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.5 >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"]: b["cpu_us_per_frame_all_threads"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["BM_ClientReception"], runs["BM_OpenSslOpenOnly"]
print("client reception %.1f us/frame, OpenSSL open only %.1f us/frame, ratio %.2f" % (ours, ref, ours / ref))
PY
