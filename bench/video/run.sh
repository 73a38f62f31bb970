#!/usr/bin/env bash
# The GameStream video plug-in beside ffmpeg on the same 1080p60 H.264 stream: whole-process CPU
# per frame of the plug-in (submit to publish) and of `ffmpeg -threads N -i <stream> -pix_fmt bgra
# -f null -`, and the plug-in's queue, decode and pull percentiles. The CPU path should stay within
# 1.25x of ffmpeg.
#   bench/video/run.sh [build dir] [threads]     (default build/default, 1)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
threads="${2:-1}"
bench="$build/bench/video/velmora_video_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_video_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 240 -c:v libx264 -preset veryfast \
  -tune zerolatency -bf 0 -g 120 -pix_fmt yuv420p -f h264 "$dir/s.h264"
ffmpeg_ms=$(python3 - "$dir/s.h264" "$threads" <<'PY'
import resource, subprocess, sys
subprocess.run(["ffmpeg", "-v", "error", "-threads", sys.argv[2], "-i", sys.argv[1], "-pix_fmt", "bgra", "-f", "null", "-"], check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print((u.ru_utime + u.ru_stime) * 1000 / 240)
PY
)
for path in cpu software; do
  if [ "$path" = software ]; then export VELMORA_GS_SOFTWARE_DECODER=1; else unset VELMORA_GS_SOFTWARE_DECODER; fi
  VELMORA_VIDEO_STREAM="$dir/s.h264" "$bench" --benchmark_format=json >"$dir/$path.json" 2>/dev/null
  python3 - "$dir/$path.json" "$ffmpeg_ms" "$path" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
ff = float(sys.argv[2])
cpu = b["cpu_ms_per_frame_all_threads"]
print("%-9s plug-in %.2f ms CPU/frame, ffmpeg %.2f ms, ratio %.2f; queue p50 %.0f us p99 %.0f; decode p50 %.0f us p99 %.0f; pull p50 %.0f us p99 %.0f"
      % (sys.argv[3], cpu, ff, cpu / ff, b["queue_us_p50"], b["queue_us_p99"], b["decode_us_p50"], b["decode_us_p99"], b["pull_us_p50"], b["pull_us_p99"]))
PY
done
