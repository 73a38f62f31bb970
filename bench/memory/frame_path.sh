#!/usr/bin/env bash
# What the host's allocator bounds cost on the frame path: the in-process capture loop (capture,
# conversion, encode, frame channel; frame_bench loop) run with glibc's defaults and with each
# bound the host sets at start (platform::bound_allocator: two arenas, a fixed 128 KiB mmap
# threshold), set here through glibc's environment, which has the same effect as the host's
# mallopt calls, and with a single arena (a bound the host does not take). The modes run
# interleaved, REPEATS times, each a process of its own on one Xvfb while the capture bench's
# painter changes it; CPU is the loop's whole process (all threads) over the steady window (2 s
# after the start to 1 s before the end), in ms per tick of the frame rate and per frame the
# stream holds (a loaded machine makes the loop leave frames out, which lowers its CPU). Each
# stream is decoded by ffprobe: fewer than a third of the frames fails the run.
#
#   bench/memory/frame_path.sh [build dir]      FRAMES=600 FPS=60 REPEATS=3 SIZE=1920x1080 PATTERNS="full desktop"
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
: "${FRAMES:=600}" "${FPS:=60}" "${REPEATS:=3}" "${SIZE:=1920x1080}" "${PATTERNS:=full desktop}"
tool="$(cd "$build/bench/capture" && pwd)/velmora_frame_bench"
[ -x "$tool" ] || { echo "missing $tool: build velmora_frame_bench first" >&2; exit 1; }
work=$(mktemp -d /tmp/velmora-frame-path-XXXXXX)
display=":$((200 + RANDOM % 300))"
# The screen admits only our cookie.
. bench/common/x_cookie.sh
export XAUTHORITY="$work/Xauthority"
x_cookie "$XAUTHORITY" "$display"
Xvfb "$display" -screen 0 "${SIZE}x24" -nolisten tcp -auth "$XAUTHORITY" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $painter $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
painter=
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
run_s=$(awk -v f="$FRAMES" -v r="$FPS" 'BEGIN {printf "%.3f", f / r}')
declare -A MODES=(
  [defaults]=""
  [arenas]="MALLOC_ARENA_MAX=2"
  [threshold]="MALLOC_MMAP_THRESHOLD_=131072"
  [both]="MALLOC_ARENA_MAX=2 MALLOC_MMAP_THRESHOLD_=131072"
  [one-arena]="MALLOC_ARENA_MAX=1 MALLOC_MMAP_THRESHOLD_=131072"
)
order="defaults arenas threshold both one-arena"
field() { sed -n "s/.*[ :]$1=\([^ ]*\).*/\1/p" <<<"$2" | head -n1; }
failed=0
echo "size $SIZE, $FRAMES frames at $FPS fps, $REPEATS runs a mode, load $(cut -d' ' -f1-3 /proc/loadavg)"
for pattern in $PATTERNS; do
  "$tool" paint "$display" "$pattern" "$FPS" >"$work/paint.out" &
  painter=$!
  for _ in $(seq 100); do grep -q ready "$work/paint.out" && break; sleep 0.1; done
  declare -A CPU=() WIN=() DEC=()
  for rep in $(seq "$REPEATS"); do
    for mode in $order; do
      # shellcheck disable=SC2086
      m=$("$tool" measure "$xvfb" 2 "$(awk -v s="$run_s" 'BEGIN {print s - 1}')" -- \
            env ${MODES[$mode]} "$tool" loop "$display" "$FRAMES" "$FPS" "$work/$mode.h264" 2>"$work/err")
      CPU[$mode]=$(awk -v a="${CPU[$mode]:-0}" -v b="$(field window_cpu_s "$m")" 'BEGIN {print a + b}')
      WIN[$mode]=$(awk -v a="${WIN[$mode]:-0}" -v b="$(field window_s "$m")" 'BEGIN {print a + b}')
      n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
            "$work/$mode.h264" 2>/dev/null || echo 0)
      DEC[$mode]=$(( ${DEC[$mode]:-0} + ${n:-0} ))
      if [ "${n:-0}" -lt $((FRAMES / 3)) ]; then
        echo "CHECK FAILED: $pattern $mode run $rep: $n of $FRAMES frames decoded" >&2
        failed=1
      fi
    done
  done
  kill "$painter"; wait "$painter" 2>/dev/null || true
  # Per frame held: the window's CPU over the window's share of the frames decoded.
  per_frame() { awk -v c="${CPU[$1]}" -v w="${WIN[$1]}" -v d="${DEC[$1]}" -v r="$REPEATS" -v s="$run_s" \
                  'BEGIN {print c * 1000 / (d * (w / r) / s)}'; }
  base=$(awk -v c="${CPU[defaults]}" -v w="${WIN[defaults]}" -v f="$FPS" 'BEGIN {print c * 1000 / (w * f)}')
  base_frame=$(per_frame defaults)
  for mode in $order; do
    awk -v c="${CPU[$mode]}" -v w="${WIN[$mode]}" -v f="$FPS" -v b="$base" -v p="$pattern" -v m="$mode" \
        -v pf="$(per_frame "$mode")" -v bf="$base_frame" -v d="${DEC[$mode]}" -v n="$((FRAMES * REPEATS))" \
      'BEGIN {x = c * 1000 / (w * f); printf "  %-8s %-10s %6.2f ms per tick (%.3f of defaults), %6.2f ms per frame held (%.3f), %d of %d frames\n", p, m, x, x / b, pf, pf / bf, d, n}'
  done
done
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
