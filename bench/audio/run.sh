#!/usr/bin/env bash
# Compares the host's audio path (conversion, 20 ms framing, Opus encode in the audio task) with
# ffmpeg's libopus encoder at the same settings on the same PCM: 48 kHz stereo s16le, 128 kbit/s,
# 20 ms frames, low-delay application. Per second of audio: wall time and whole-process CPU.
#   bench/audio/run.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/audio/velmora_audio_bench"
seconds=60
[ -x "$bench" ] || cmake --build "$build" --target velmora_audio_bench

pcm=$(mktemp --suffix=.pcm)
trap 'rm -f "$pcm"' EXIT
# Music-like test signal: two tones and pink noise.
ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:duration=$seconds" -f lavfi \
  -i "sine=frequency=1250:duration=$seconds" -f lavfi -i "anoisesrc=color=pink:amplitude=0.05:duration=$seconds" \
  -filter_complex "amix=inputs=3,aformat=sample_rates=48000:channel_layouts=stereo" -f s16le -ar 48000 -ac 2 -y "$pcm"

read -r ours_wall ours_cpu < <(VELMORA_BENCH_PCM="$pcm" "$bench" --benchmark_filter=BM_AudioPathPerSecond \
  --benchmark_min_time=3 --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i }
           /BM_AudioPathPerSecond/ { print $col["real_time"], $col["\"cpu_ms_per_audio_s\""] }')

# ffmpeg: wall and CPU of the child (user + system), per second of audio once it has started: the
# same encoding of the first quarter of the PCM is subtracted, so that the program's start-up (and
# its ending) counts in neither figure, as ours is timed around the encoding loop alone.
read -r ff_wall ff_cpu ff_wall_all ff_cpu_all < <(python3 - "$pcm" "$seconds" <<'PY'
import resource, subprocess, sys, time
pcm, seconds = sys.argv[1], float(sys.argv[2])
def run(limit):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", pcm,
                    "-t", str(limit), "-c:a", "libopus", "-b:a", "128k", "-frame_duration", "20",
                    "-application", "lowdelay", "-f", "null", "-"], check=True)
    wall = time.monotonic() - t
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, ru.ru_utime + ru.ru_stime - before.ru_utime - before.ru_stime
full_wall, full_cpu = run(seconds)
part_wall, part_cpu = run(seconds / 4)
steady = seconds * 3 / 4
print(f"{(full_wall - part_wall) * 1000 / steady:.3f} {(full_cpu - part_cpu) * 1000 / steady:.3f} "
      f"{full_wall * 1000 / seconds:.3f} {full_cpu * 1000 / seconds:.3f}")
PY
)

echo "audio path: ${ours_wall} ms wall, ${ours_cpu} ms CPU per second of audio"
echo "ffmpeg libopus: ${ff_wall} ms wall, ${ff_cpu} ms CPU per second of audio once started" \
  "(${ff_wall_all} ms, ${ff_cpu_all} ms with its start-up)"
awk -v a="$ours_wall" -v b="$ff_wall" -v c="$ours_cpu" -v d="$ff_cpu" \
  'BEGIN {printf "ratio ours/ffmpeg (start-up left out on both sides): wall %.2f, CPU %.2f\n", a / b, c / d}'
