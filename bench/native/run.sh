#!/usr/bin/env bash
# FEC reconstruction against ISA-L's ec_encode_data on the same shards, and AES-GCM opening
# against `openssl speed -evp aes-128-gcm` at the same sizes; prints throughput ratios.
#   bench/native/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/native/velmora_native_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_native_bench
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.5 >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, subprocess, sys
runs = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print("FEC reconstruction (first m data shards lost) vs ISA-L ec_encode_data:")
for name, ours in runs.items():
    if name.startswith("BM_FecReconstruct/"):
        shape = name.split("/", 1)[1]
        isal = runs["BM_IsalEncodeData/" + shape]
        print("  k/m/size %-14s ours %8.1f MB/s  isa-l %8.1f MB/s  ratio %.2f" % (shape, ours / 1e6, isal / 1e6, ours / isal))
print("AES-128-GCM open vs openssl speed -evp aes-128-gcm:")
for name, ours in runs.items():
    if not name.startswith("BM_Gcm128Decrypt/"):
        continue
    size = int(name.split("/")[1])
    out = subprocess.run(["openssl", "speed", "-evp", "aes-128-gcm", "-bytes", str(size), "-seconds", "1", "-mr"],
                         capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.startswith("+F:")]
    if not line:
        print("  %6d bytes: openssl gave no figure" % size)
        continue
    ref = float(line[0].split(":")[3])  # bytes per second
    print("  %6d bytes  ours %8.1f MB/s  openssl %8.1f MB/s  ratio %.2f" % (size, ours / 1e6, ref / 1e6, ours / ref))
PY
