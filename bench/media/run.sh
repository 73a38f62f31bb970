#!/usr/bin/env bash
# The viewer's remote video path beside ffmpeg on the same dumped units: ten seconds of a 1080p60
# H.264 stream from the host's own encoder as streaming opens it (velmora_encoder_bench writes
# them), decoded by FFmpeg's H.264 decoder on one thread with low delay in both. Per frame: wall
# time and whole-process CPU (ffmpeg's start-up included).
#   bench/media/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/media/velmora_media_bench"
encoder_bench="$build/bench/encoder/velmora_encoder_bench"
frames=600
[ -x "$bench" ] || cmake --build "$build" --target velmora_media_bench
[ -x "$encoder_bench" ] || cmake --build "$build" --target velmora_encoder_bench

dump="$build/bench/media/host-1080p60.h264"
if [ ! -s "$dump" ]; then
  VELMORA_BENCH_DUMP_H264="$dump" "$encoder_bench" --benchmark_filter=BM_DumpHostH264 >/dev/null
fi
decoded=$(ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$dump")
[ "$decoded" = "$frames" ] || { echo "the host's dump decodes to $decoded frames, not $frames" >&2; exit 1; }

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
