#!/usr/bin/env bash
# Compares the capture pipeline (MIT-SHM grab + NV12 conversion + libx264) with ffmpeg's x11grab
# doing the same work with the same encoder settings, both on one Xvfb display at 1920x1080.
#   bench/capture/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/capture/velmora_capture_bench"
frames=600
[ -x "$bench" ] || cmake --build "$build" --target velmora_capture_bench

fdfile=$(mktemp)
exec 3>"$fdfile"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fdfile"' EXIT
for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
display=":$(head -n1 "$fdfile")"

# Ours (the benchmark paints the same detailed background first).
ours=$(VELMORA_BENCH_DISPLAY="$display" "$bench" --benchmark_filter=BM_CaptureConvertEncode1080p \
         --benchmark_format=csv 2>/dev/null | awk -F, '/BM_CaptureConvertEncode1080p/ {print $4}')

# ffmpeg: the same encoder and settings as the pipeline configures (libx264 ultrafast, zero
# latency, one thread, 20 Mbit/s with a 30 Mbit/s peak, key frames every 1200 frames, High
# profile, NV12, BT.709 limited range), grabbing with MIT-SHM as fast as it can, no pointer.
start=$(date +%s%N)
DISPLAY="$display" ffmpeg -v error -nostdin -f x11grab -draw_mouse 0 -framerate 1000 -video_size 1920x1080 \
  -i "$display" -frames:v "$frames" -c:v libx264 -threads 1 -preset ultrafast -tune zerolatency -forced-idr 1 \
  -x264-params scenecut=0:8x8dct=1 -b:v 20M -maxrate 30M -bufsize 15M -g 1200 -profile:v high \
  -pix_fmt nv12 -vf scale=out_color_matrix=bt709:out_range=tv -color_primaries bt709 -color_trc bt709 \
  -colorspace bt709 -color_range tv -f null -
end=$(date +%s%N)
ffmpeg_ms=$(awk -v s="$start" -v e="$end" -v n="$frames" 'BEGIN {printf "%.3f", (e - s) / 1e6 / n}')

echo "pipeline: ${ours} ms/frame"
echo "ffmpeg x11grab: ${ffmpeg_ms} ms/frame (${frames} frames, start-up included)"
awk -v a="$ours" -v b="$ffmpeg_ms" 'BEGIN {printf "ratio pipeline/ffmpeg: %.2f\n", a / b}'
