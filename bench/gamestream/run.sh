#!/usr/bin/env bash
# The GameStream video path beside what it is built on, as ratios (ours / reference throughput,
# or reference / ours time): build_fec vs ISA-L ec_encode_data (goal >= 0.9), the kept sealer vs
# an OpenSSL EVP AES-128-GCM loop on 1168-byte packets (goal >= 0.85), send_video_frame vs memcpy +
# ISA-L + EVP + sendmmsg of the same datagrams (goal: time <= 1.25x), sendto per datagram shown;
# the control channel of four sessions flooded with unauthenticated datagrams vs a receive loop
# doing four SHA-256 + HMAC-SHA256 of the same bytes (goal: CPU per datagram <= 1.5x).
#   bench/gamestream/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/gamestream/velmora_gamestream_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_gamestream_bench
json=$(mktemp)
trap 'rm -f "$json"' EXIT
# Repetitions in random order: on a loaded machine a ratio of two benchmarks run minutes apart
# measured the load between them (0.79 to 0.97 for one FEC case in runs back to back).
"$bench" --benchmark_format=json --benchmark_min_time=0.5 --benchmark_repetitions=6 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        runs[b["run_name"]] = b
def bps(name): return runs[name]["bytes_per_second"]
print("build_fec vs ISA-L ec_encode_data (same shards, tables made once):")
for turns, what in ((1, "one length"), (4, "four lengths in turn, a shard fewer each")):
    print(" frames of %s:" % what)
    for n, label in ((100000, "86+18"), (248358, "213+43"), (1000000, "5 x 172+35")):
        ours, ref = bps("BM_BuildFec/%d/%d" % (n, turns)), bps("BM_IsalParity/%d/%d" % (n, turns))
        print("  %-11s ours %7.1f MB/s  isa-l %7.1f MB/s  ratio %.2f  allocs/frame %g" % (
            label, ours / 1e6, ref / 1e6, ours / ref, runs["BM_BuildFec/%d/%d" % (n, turns)]["allocs_per_frame"]))
ours, ref = bps("BM_SealPacket"), bps("BM_EvpSealPacket")
print("sealing 1168-byte packets (16-byte AAD) vs EVP AES-128-GCM: ours %.1f MB/s  evp %.1f MB/s  ratio %.2f  allocs/packet %g" % (
    ours / 1e6, ref / 1e6, ours / ref, runs["BM_SealPacket"]["allocs_per_packet"]))
print("send_video_frame (FEC 20 %, no pacing) to a loopback sink vs memcpy + ISA-L + EVP + sendmmsg:")
for n in (40000, 250000):
    o = runs["BM_SendVideoFrame/%d/real_time" % n]
    m = runs["BM_ReferenceSendmmsg/%d/real_time" % n]
    t = runs["BM_ReferenceSendto/%d/real_time" % n]
    print("  %6d bytes  wall us/frame ours %7.1f  sendmmsg %7.1f  sendto %7.1f  ratio %.2f | cpu us/frame ours %7.1f  sendmmsg %7.1f  sendto %7.1f  ratio %.2f  allocs/packet %g" % (
        n, o["wall_us_per_frame"], m["wall_us_per_frame"], t["wall_us_per_frame"], o["wall_us_per_frame"] / m["wall_us_per_frame"],
        o["cpu_us_per_frame_all_threads"], m["cpu_us_per_frame_all_threads"], t["cpu_us_per_frame_all_threads"],
        o["cpu_us_per_frame_all_threads"] / m["cpu_us_per_frame_all_threads"], o["allocs_per_packet"]))
o, r = runs["BM_ControlChannelFlood/real_time"], runs["BM_ReferenceFlood/real_time"]
print("control channel flooded (4 sessions, 64-byte unauthenticated datagrams) vs 4 x (SHA-256 + HMAC-SHA256):")
print("  cpu us/datagram ours %.2f  reference %.2f  ratio %.2f | wall us/datagram ours %.2f  reference %.2f" % (
    o["cpu_us_per_datagram_all_threads"], r["cpu_us_per_datagram_all_threads"],
    o["cpu_us_per_datagram_all_threads"] / r["cpu_us_per_datagram_all_threads"],
    o["wall_us_per_datagram"], r["wall_us_per_datagram"]))
PY
