#!/usr/bin/env bash
# The viewer's remote video path beside ffmpeg on the same dumped units: a 1080p60 H.264 stream
# from libx264 with the host's settings (ultrafast, zerolatency, no scene cuts, 8x8 transform),
# decoded by FFmpeg's H.264 decoder on one thread with low delay in both. Per frame: wall time
# and whole-process CPU (ffmpeg's start-up included).
#   bench/media/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/media/velmora_media_bench"
frames=600
[ -x "$bench" ] || cmake --build "$build" --target velmora_media_bench

dump="$build/bench/media/screen-1080p60.h264"
if [ ! -s "$dump" ]; then
  ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1920x1080:rate=60" -frames:v "$frames" -pix_fmt yuv420p \
    -c:v libx264 -preset ultrafast -tune zerolatency -b:v 10M -maxrate 15M -bufsize 10M -g 1200 \
    -x264-params scenecut=0:8x8dct=1:aud=1 -f h264 "$dump"
fi

read -r ours_wall ours_cpu < <(VELMORA_BENCH_H264="$dump" "$bench" --benchmark_filter=BM_RemoteVideoPath \
  --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i }
           /BM_RemoteVideoPath/ { print $col["\"wall_ms_per_frame\""], $col["\"cpu_ms_per_frame_all_threads\""] }')

read -r ff_wall ff_cpu < <(python3 - "$dump" "$frames" <<'PY'
import resource, subprocess, sys, time
dump, frames = sys.argv[1], float(sys.argv[2])
best = None
for _ in range(3):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-flags", "low_delay", "-c:v", "h264",
                    "-i", dump, "-f", "null", "-"], check=True)
    wall = time.monotonic() - t
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (ru.ru_utime - before.ru_utime) + (ru.ru_stime - before.ru_stime)
    run = (wall * 1000 / frames, cpu * 1000 / frames)
    best = run if best is None or run[1] < best[1] else best
print(f"{best[0]:.3f} {best[1]:.3f}")
PY
)

echo "remote video path: ${ours_wall} ms wall, ${ours_cpu} ms CPU per frame (all threads)"
echo "ffmpeg h264 -threads 1: ${ff_wall} ms wall, ${ff_cpu} ms CPU per frame (best of 3, start-up included)"
awk -v a="$ours_wall" -v b="$ff_wall" -v c="$ours_cpu" -v d="$ff_cpu" \
  'BEGIN {printf "ratio ours/ffmpeg: wall %.2f, CPU %.2f\n", a / b, c / d}'
