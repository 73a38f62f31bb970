#!/usr/bin/env bash
# FEC encoding and reconstruction against ISA-L's ec_encode_data on the same shards, and AES-GCM
# sealing and opening against `openssl speed -evp aes-128-gcm` at the same sizes; prints
# throughput ratios.
#   bench/crypto/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/crypto/velmora_crypto_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_crypto_bench
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.5 >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, subprocess, sys
runs = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for kind, label in (("Encode", "encoding"), ("Reconstruct", "reconstruction (first m data shards lost)")):
    print("FEC %s vs ISA-L ec_encode_data:" % label)
    for name, ours in runs.items():
        if name.startswith("BM_Fec%s/" % kind):
            shape = name.split("/", 1)[1]
            isal = runs["BM_IsalEncodeData/" + shape]
            print("  k/m/size %-14s ours %8.1f MB/s  isa-l %8.1f MB/s  ratio %.2f" % (shape, ours / 1e6, isal / 1e6, ours / isal))
refs = {}
for kind in ("Seal", "Open"):
    print("AES-128-GCM %s vs openssl speed -evp aes-128-gcm:" % kind.lower())
    for name, ours in runs.items():
        if not name.startswith("BM_Gcm128%s/" % kind):
            continue
        size = int(name.split("/")[1])
        if size not in refs:
            out = subprocess.run(["openssl", "speed", "-evp", "aes-128-gcm", "-bytes", str(size), "-seconds", "1", "-mr"],
                                 capture_output=True, text=True).stdout
            line = [l for l in out.splitlines() if l.startswith("+F:")]
            refs[size] = float(line[0].split(":")[3]) if line else None  # bytes per second
        ref = refs[size]
        if ref is None:
            print("  %6d bytes: openssl gave no figure" % size)
            continue
        print("  %6d bytes  ours %8.1f MB/s  openssl %8.1f MB/s  ratio %.2f" % (size, ours / 1e6, ref / 1e6, ours / ref))
PY
