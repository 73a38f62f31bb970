#!/usr/bin/env bash
# The GameStream video plug-in beside ffmpeg on the same 1080p60 H.264 stream: whole-process CPU
# and wall per frame of the plug-in (submit to publish) and of `ffmpeg -threads N -i <stream>
# -pix_fmt bgra -f null -`, and the plug-in's queue, decode and pull percentiles. The CPU path
# should stay within 1.25x of ffmpeg's CPU. Rounds interleave ffmpeg and the plug-in's paths on the
# loaded machine; the last lines are the medians.
#   bench/video/run.sh [build dir] [threads] [rounds]     (default build/default, 1, 3)
#   VELMORA_VIDEO_BENCH_BASELINE=<libvelmora_native.so>   adds the CPU path on that library build
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
threads="${2:-1}"
rounds="${3:-3}"
bench="$build/bench/video/velmora_video_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_video_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 240 -c:v libx264 -preset veryfast \
  -tune zerolatency -bf 0 -g 120 -pix_fmt yuv420p -f h264 "$dir/s.h264"
paths="cpu software"
[ -n "${VELMORA_VIDEO_BENCH_BASELINE:-}" ] && paths="cpu-baseline $paths"
for round in $(seq "$rounds"); do
  python3 - "$dir/s.h264" "$threads" >>"$dir/ffmpeg.txt" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(["ffmpeg", "-v", "error", "-threads", sys.argv[2], "-i", sys.argv[1], "-pix_fmt", "bgra", "-f", "null", "-"], check=True)
wall = (time.monotonic() - t) * 1000 / 240
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print((u.ru_utime + u.ru_stime) * 1000 / 240, wall)
PY
  for path in $paths; do
    unset VELMORA_GS_SOFTWARE_DECODER VELMORA_VIDEO_BENCH_NATIVE
    [ "$path" = software ] && export VELMORA_GS_SOFTWARE_DECODER=1
    [ "$path" = cpu-baseline ] && export VELMORA_VIDEO_BENCH_NATIVE="$VELMORA_VIDEO_BENCH_BASELINE"
    VELMORA_VIDEO_STREAM="$dir/s.h264" "$bench" --benchmark_format=json >"$dir/$path.$round.json" 2>/dev/null
  done
done
python3 - "$dir" "$rounds" $paths <<'PY'
import json, statistics, sys
d, rounds, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ff = [tuple(map(float, l.split())) for l in open(d + "/ffmpeg.txt")]
med = statistics.median
for r in range(rounds):
    print("round %d  ffmpeg %.2f ms CPU/frame, %.2f ms wall/frame" % (r + 1, ff[r][0], ff[r][1]))
    for p in paths:
        b = json.load(open("%s/%s.%d.json" % (d, p, r + 1)))["benchmarks"][0]
        print("  %-12s plug-in %.2f ms CPU/frame (%.2fx), %.2f ms wall/frame" % (p, b["cpu_ms_per_frame_all_threads"], b["cpu_ms_per_frame_all_threads"] / ff[r][0], b["wall_ms_per_frame"]))
ffc, ffw = med(x[0] for x in ff), med(x[1] for x in ff)
print("median    ffmpeg %.2f ms CPU/frame, %.2f ms wall/frame" % (ffc, ffw))
for p in paths:
    bs = [json.load(open("%s/%s.%d.json" % (d, p, r + 1)))["benchmarks"][0] for r in range(rounds)]
    m = lambda k: med(b[k] for b in bs)
    cpu = m("cpu_ms_per_frame_all_threads")
    print("%-12s %d frames: plug-in %.2f ms CPU/frame, ratio %.2f; %.2f ms wall/frame, ratio %.2f; queue p50 %.0f us p99 %.0f; decode p50 %.0f us p99 %.0f; pull p50 %.0f us p99 %.0f"
          % (p, min(b["frames"] for b in bs), cpu, cpu / ffc, m("wall_ms_per_frame"), m("wall_ms_per_frame") / ffw, m("queue_us_p50"), m("queue_us_p99"), m("decode_us_p50"), m("decode_us_p99"), m("pull_us_p50"), m("pull_us_p99")))
PY
