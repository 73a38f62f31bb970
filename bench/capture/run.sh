#!/usr/bin/env bash
# Capture + convert + encode: our capture path against ffmpeg's x11grab -> libx264 with the same
# encoder settings, on one Xvfb per screen size while a painter changes pictures on it.
#
#   bench/capture/run.sh [--quick] [build dir]          (build dir: build/default)
#   FRAMES=600 FPS=60 REPEATS=2 SIZES="1280x720 1920x1080 2560x1440" PATTERNS="desktop full"
#   GRAB_ONLY=0 leaves out the second pair of runs that grab and convert without encoding
#   QUALITY=0 leaves out the quality runs (on by default but in the quick form)
#   HELPER=0 leaves out the run through velmora-capture (on by default when run as root, since the
#   helper serves root only; HELPER=/path/to/velmora-capture picks the program)
#
# Patterns: full = the whole screen pans every frame; desktop = a still grainy screen with one
# 640x360 region (the same size at every screen size) panning like a video in a window; photo =
# the same grain over the whole screen, still (detail a key frame codes coarsely). The
# typical desktop, on a smooth wallpaper with windows of text: still (nothing changes), idle (a
# caret blinks every 530 ms), terminal (a terminal of 19.5 % of the screen scrolls one line a
# frame), drag (an 800x600 window is dragged 6 and 3 pixels a frame), video (a 640x360 region
# changes at 30 fps).
# Our side is the in-process capture loop itself (its thread, pacing and frame channel, units read
# off the channel); both sides run as processes of their own, interleaved ours, ref, ours, ref,
# both paced at FPS. CPU is the whole process (all threads) plus the X server's less what the
# painter alone costs it, over the same window of both runs: from 2 s after the start to 1 s
# before the end, so that neither side's start-up or ending counts ("steady" rows); the rows
# "exec to exit" count everything, start-up included on both.
# Both outputs are decoded by ffprobe and checked: a missing, short or flat stream fails the run
# (and one that does not move, for the patterns that move).
# Quality: for every pattern, one more run of each side, not timed, whose painter grabs
# the server for each step, stamps a new number on the screen for each step that changed it (a
# step that changed nothing leaves the screen as it was, so that still pictures stay the picture
# before for the capture path as they would without the stamp) and keeps the luma of every 6th
# number as the capture path converts it; after all but the last 1.5 s the screen stays still.
# Each decoded picture is matched to its step by the stamp and its luma PSNR taken against that
# step's (bench/capture/quality.py): the mean, and against the still screen the picture one
# second after it first showed (for the still patterns, one second after the start) and the last.
# The same path also runs through the capture helper: velmora-capture captures with the same
# settings and a reader takes its frame records off its socket as the host does; its wall time and
# CPU (helper and reader together) are set against the in-process path's.
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
build="${1:-build/default}"
tool="$build/bench/capture/velmora_frame_bench"
if [ $quick = 1 ]; then
  : "${FRAMES:=30}" "${FPS:=30}" "${REPEATS:=1}" "${SIZES:=640x360}" "${GRAB_ONLY:=0}"
else
  : "${FRAMES:=600}" "${FPS:=60}" "${REPEATS:=2}" "${SIZES:=1280x720 1920x1080 2560x1440}"
fi
: "${PATTERNS:=desktop full}" "${GRAB_ONLY:=1}" "${QUALITY:=$((1 - quick))}"
[ -x "$tool" ] || cmake --build "$build" --target velmora_frame_bench
tool="$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")"
helper="${HELPER:-$build/lib/velmora-capture}"
if [ "$helper" = 0 ] || [ "$(id -u)" != 0 ]; then
  helper=""
else
  [ -x "$helper" ] || cmake --build "$build" --target velmora_capture
  helper="$(cd "$(dirname "$helper")" && pwd)/$(basename "$helper")"
fi

# The reference's scaler threads: our converter uses min(cores, 4).
cores=$(nproc)
sws_threads=$((cores > 4 ? 4 : cores))
work=$(mktemp -d)
# The screens admit only our cookie.
. bench/common/x_cookie.sh
export XAUTHORITY="$work/Xauthority"
xvfb=""
painter=""
cleanup() {
  [ -n "$painter" ] && kill "$painter" 2>/dev/null && wait "$painter" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0

start_xvfb() {  # WxH -> sets xvfb, display
  # An explicit number, which the server locks (-displayfd takes no lock file).
  local n
  for _ in $(seq 50); do
    n=$((1000 + RANDOM % 29000))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    x_cookie "$XAUTHORITY" ":$n"
    Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp -noreset -auth "$XAUTHORITY" >/dev/null 2>&1 &
    xvfb=$!
    display=":$n"
    for _ in $(seq 200); do
      DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "no free display for Xvfb" >&2
  return 1
}

stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

field() { sed -n "s/.*[ :]$1=\([^ ]*\).*/\1/p" <<<"$2" | head -n1; }

ref_cmd() {  # WxH out
  # The encoder as the capture path configures libx264 (encoder_config): ultrafast, zero latency,
  # the same thread count (the capture path's rule), 20 Mbit/s, 30 Mbit/s peak, half-peak buffer, key frames every 20 s,
  # High profile, BT.709 studio range; the scaler as our converter sets it up (point sampling, same
  # thread count); rate control told the real frame rate; frames passed through as grabbed.
  echo ffmpeg -v error -nostdin -y -f x11grab -draw_mouse 0 -framerate "$FPS" -video_size "$1" -i "$display" \
    -frames:v "$FRAMES" -fps_mode passthrough -filter_threads "$sws_threads" \
    -vf "setpts=N/${FPS}/TB,scale=flags=neighbor:out_color_matrix=bt709:out_range=tv,format=nv12" \
    -c:v libx264 -threads "$("$tool" threads "${1%x*}" "${1#*x}" "$FPS")" -preset ultrafast -tune zerolatency -forced-idr 1 -x264-params scenecut=0:8x8dct=1 \
    -b:v 20M -maxrate 30M -bufsize 15M -g $((FPS * 20)) -profile:v high \
    -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -f h264 "$2"
}

ref_grab_cmd() {  # WxH: the same grab and conversion, no encoder
  echo ffmpeg -v error -nostdin -y -f x11grab -draw_mouse 0 -framerate "$FPS" -video_size "$1" -i "$display" \
    -frames:v "$FRAMES" -fps_mode passthrough -filter_threads "$sws_threads" \
    -vf "setpts=N/${FPS}/TB,scale=flags=neighbor:out_color_matrix=bt709:out_range=tv,format=nv12" -f null -
}

# Decodes a stream and prints "frames luma_spread motion": the mean spread between the 10th and
# 90th luma percentiles, and the mean luma change between frames.
stream_stats() {
  ffprobe -v error -f lavfi -i "movie=$1,signalstats" -show_entries \
    frame_tags=lavfi.signalstats.YLOW,lavfi.signalstats.YHIGH,lavfi.signalstats.YDIF -of default=nw=1 2>/dev/null |
    awk -F= '/YLOW/ {lo = $2} /YHIGH/ {hi = $2} /YDIF/ {d += $2; s += hi - lo; n++}
             END {if (n) printf "%d %.1f %.2f\n", n, s / n, d / n; else print "0 0 0"}'
}

check_stream() {  # label file pattern
  read -r n spread motion < <(stream_stats "$2")
  local ok=1
  [ "$n" -ge $((FRAMES * 9 / 10)) ] || ok=0
  awk -v s="$spread" 'BEGIN {exit !(s >= 20)}' || ok=0
  case "$3" in
    still | idle | photo) ;;
    *) awk -v m="$motion" 'BEGIN {exit !(m > 0.05)}' || ok=0 ;;
  esac
  if [ $ok = 0 ]; then
    echo "CHECK FAILED: $1: $n of $FRAMES frames decoded, luma spread $spread, motion $motion" >&2
    failed=1
  fi
  echo "$n $spread $motion"
}

declare -A R
tables=""
# The measured window: 2 s after the start to 1 s before the end (a fifth and four fifths of
# short runs).
run_s=$(awk -v f="$FRAMES" -v r="$FPS" 'BEGIN {printf "%.3f", f / r}')
win_from=$(awk -v s="$run_s" 'BEGIN {printf "%.3f", (s >= 5 ? 2 : s / 5)}')
win_to=$(awk -v s="$run_s" 'BEGIN {printf "%.3f", (s >= 5 ? s - 1 : s * 4 / 5)}')
add() { R[$1]=$(awk -v a="${R[$1]}" -v b="$2" 'BEGIN {print a + b}'); }
xless() { awk -v b="$1" -v w="$2" -v r="$xbase_rate" 'BEGIN {x = b - r * w; print (x > 0 ? x : 0)}'; }
# Adds a run's fields under a prefix: wall, cpu, X (exec to exit), window length, window cpu, window X.
take() {  # prefix measure-output
  add "${1}w" "$(field wall_s "$2")"
  add "${1}c" "$(field cpu_s "$2")"
  add "${1}x" "$(xless "$(field xcpu_s "$2")" "$(field wall_s "$2")")"
  add "${1}W" "$(field window_s "$2")"
  add "${1}C" "$(field window_cpu_s "$2")"
  add "${1}X" "$(xless "$(field window_xcpu_s "$2")" "$(field window_s "$2")")"
}
for size in $SIZES; do
  start_xvfb "$size"
  for pattern in $PATTERNS; do
    "$tool" paint "$display" "$pattern" "$FPS" >"$work/paint.out" &
    painter=$!
    for _ in $(seq 100); do grep -q ready "$work/paint.out" && break; sleep 0.1; done
    base=$("$tool" measure "$xvfb" -- sleep "$run_s")
    xbase_rate=$(awk -v x="$(field xcpu_s "$base")" -v w="$(field wall_s "$base")" 'BEGIN {print x / w}')
    R=()
    for k in o r p; do for f in w c x W C X; do R[$k$f]=0; done; done
    for k in ob rb pb gc gx hc hx; do R[$k]=0; done
    for rep in $(seq "$REPEATS"); do
      m=$("$tool" measure "$xvfb" "$win_from" "$win_to" -- "$tool" loop "$display" "$FRAMES" "$FPS" "$work/ours.h264" \
            2>"$work/ours.err") || { cat "$work/ours.err" >&2; failed=1; }
      take o "$m"
      R[ob]=$(stat -c %s "$work/ours.h264")
      if [ -n "$helper" ]; then
        mkdir -p -m 700 "$work/run" "$work/pd"
        m=$(env ProgramData="$work/pd" VELMORA_RUNTIME_DIR="$work/run" "$tool" measure "$xvfb" "$win_from" "$win_to" -- \
              "$tool" helper "$helper" "$display" "$FRAMES" "$FPS" "$work/helper.h264" 2>>"$work/helper.err") || failed=1
        take p "$m"
        R[pb]=$(stat -c %s "$work/helper.h264" 2>/dev/null || echo 0)
      fi
      m=$("$tool" measure "$xvfb" "$win_from" "$win_to" -- $(ref_cmd "$size" "$work/ref.h264")) || failed=1
      take r "$m"
      R[rb]=$(stat -c %s "$work/ref.h264")
      [ "$GRAB_ONLY" = 1 ] || continue
      m=$("$tool" measure "$xvfb" -- "$tool" ours "$display" "$FRAMES" "$FPS" - 2>>"$work/ours.err")
      add gc "$(field cpu_s "$m")"
      add gx "$(xless "$(field xcpu_s "$m")" "$(field wall_s "$m")")"
      m=$("$tool" measure "$xvfb" -- $(ref_grab_cmd "$size"))
      add hc "$(field cpu_s "$m")"
      add hx "$(xless "$(field xcpu_s "$m")" "$(field wall_s "$m")")"
    done
    read -r on ospread omotion < <(check_stream "ours $size $pattern" "$work/ours.h264" "$pattern")
    read -r rn rspread rmotion < <(check_stream "ref $size $pattern" "$work/ref.h264" "$pattern")
    pspread=0
    if [ -n "$helper" ]; then
      read -r pn pspread pmotion < <(check_stream "helper $size $pattern" "$work/helper.h264" "$pattern")
    fi
    stop_pid "$painter"
    painter=""
    for k in oq oz o1 om rq rz r1 rm; do R[$k]=-; done
    q=$QUALITY
    if [ "$q" = 1 ]; then
      steps=$((FRAMES - FPS * 3 / 2))
      for side in o r; do
        rm -rf "$work/truth"
        mkdir -p "$work/truth"
        "$tool" paint "$display" "$pattern" "$FPS" "$work/truth" "$steps" >"$work/paint.out" &
        painter=$!
        for _ in $(seq 100); do grep -q ready "$work/paint.out" && break; sleep 0.1; done
        if [ $side = o ]; then
          "$tool" loop "$display" "$FRAMES" "$FPS" "$work/q.h264" >"$work/q.out" 2>"$work/ours.err" || { cat "$work/ours.err" >&2; failed=1; }
          echo "o $size $pattern $(cat "$work/q.out")" >&2
          grep -q 'congested=0' "$work/q.out" || cat "$work/ours.err" >&2
        else
          $(ref_cmd "$size" "$work/q.h264") || failed=1
        fi
        grep -q frozen "$work/paint.out" || { echo "CHECK FAILED: $size $pattern: the painter had not stopped when the run ended" >&2; failed=1; }
        stop_pid "$painter"
        painter=""
        # /usr/bin/python3: the interpreter with numpy.
        qline=$(/usr/bin/python3 bench/capture/quality.py "$work/q.h264" "$work/truth" "$size" "$FPS")
        echo "$side $size $pattern $qline" >&2
        R[${side}q]=$(field mean_psnr "$qline")
        R[${side}z]=$(field frozen_psnr "$qline")
        R[${side}1]=$(field second_psnr "$qline")
        R[${side}m]=$(field matched "$qline")
        [ "$(field last_step "$qline")" = "$(field frozen_step "$qline")" ] ||
          { echo "CHECK FAILED: $side $size $pattern: the last picture is not the still screen's" >&2; failed=1; }
      done
    fi
    vars=()
    for k in "${!R[@]}"; do vars+=(-v "$k=${R[$k]}"); done
    tables+=$(awk -v n="$((FRAMES * REPEATS))" -v f="$FRAMES" -v size="$size" -v pat="$pattern" "${vars[@]}" \
      -v os="$ospread" -v rs="$rspread" -v xb="$xbase_rate" -v fps="$FPS" -v go="$GRAB_ONLY" \
      -v hp="$([ -n "$helper" ] && echo 1 || echo 0)" -v ps="$pspread" -v on="$on" -v rn="$rn" '
      function ms(s) { return s * 1000 / n }
      function wms(s, w) { return w > 0 ? s * 1000 / (w * fps) : 0 }
      function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
      BEGIN {
        printf "\n%s %s (the painter alone costs the X server %.2f ms per frame; left out)\n", size, pat, xb * 1000 / fps
        printf "  %-34s %10s %10s %10s\n", "ms per frame", "ours", "ffmpeg", "ours/ffmpeg"
        printf "  %-34s %10.2f %10.2f %10s\n", "steady process CPU (all threads)", wms(oC, oW), wms(rC, rW), ratio(wms(oC, oW), wms(rC, rW))
        printf "  %-34s %10.2f %10.2f %10s\n", "steady X server CPU", wms(oX, oW), wms(rX, rW), ratio(wms(oX, oW), wms(rX, rW))
        printf "  %-34s %10.2f %10.2f %10s\n", "steady process + X server CPU", wms(oC + oX, oW), wms(rC + rX, rW), ratio(wms(oC + oX, oW), wms(rC + rX, rW))
        printf "  %-34s %10.3f %10.3f\n", "steady cores, process + X server", (oW > 0 ? (oC + oX) / oW : 0), (rW > 0 ? (rC + rX) / rW : 0)
        printf "  %-34s %10.2f %10.2f %10s\n", "exec to exit: wall", ms(ow), ms(rw), ratio(ow, rw)
        printf "  %-34s %10.2f %10.2f %10s\n", "exec to exit: process + X CPU", ms(oc + ox), ms(rc + rx), ratio(oc + ox, rc + rx)
        printf "  %-34s %10.1f %10.1f %10s\n", "kB per frame", ob / f / 1000, rb / f / 1000, ratio(ob, rb)
        printf "  %-34s %10d %10d\n", "decoded pictures (last run)", on, rn
        printf "  %-34s %10.1f %10.1f\n", "decoded luma spread", os, rs
        if (oq != "-") {
          printf "  %-34s %10.2f %10.2f %10.2f\n", "luma PSNR, mean (dB; ours-ffmpeg)", oq, rq, oq - rq
          printf "  %-34s %10.2f %10.2f %10.2f\n", "luma PSNR, still 1 s (dB)", o1, r1, o1 - r1
          printf "  %-34s %10.2f %10.2f %10.2f\n", "luma PSNR, still last (dB)", oz, rz, oz - rz
          printf "  %-34s %10d %10d\n", "pictures matched to a kept step", om, rm
        }
        if (go == 1) printf "  %-34s %10.2f %10.2f %10s\n", "no encoder, exec to exit: proc + X", ms(gc + gx), ms(hc + hx), ratio(gc + gx, hc + hx)
        if (hp == 1) {
          printf "  %-34s %10s %10s %10s\n", "through velmora-capture", "helper", "in-proc", "helper/in"
          printf "  %-34s %10.2f %10.2f %10s\n", "steady helper + reader + X CPU", wms(pC + pX, pW), wms(oC + oX, oW), ratio(wms(pC + pX, pW), wms(oC + oX, oW))
          printf "  %-34s %10.2f %10.2f %10s\n", "exec to exit: wall", ms(pw), ms(ow), ratio(pw, ow)
          printf "  %-34s %10.1f %10.1f %10s\n", "kB per frame", pb / f / 1000, ob / f / 1000, ratio(pb, ob)
          printf "  %-34s %10.1f %10.1f\n", "decoded luma spread", ps, os
        }
      }')
    tables+=$'\n'
  done
  stop_pid "$xvfb"
  xvfb=""
done
echo "capture path vs ffmpeg x11grab: $FRAMES frames at $FPS fps, $REPEATS runs each, window ${win_from}-${win_to} s, $cores cores, $(uptime | sed 's/.*load/load/')"
printf '%s\n' "$tables"
exit $failed
