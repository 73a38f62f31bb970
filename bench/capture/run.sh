#!/usr/bin/env bash
# Capture + convert + encode: our capture path against ffmpeg's x11grab -> libx264 with the same
# encoder settings, on one Xvfb per screen size while a painter moves pictures on it.
#
#   bench/capture/run.sh [--quick] [build dir]          (build dir: build/default)
#   FRAMES=600 FPS=60 REPEATS=2 SIZES="1280x720 1920x1080 2560x1440" PATTERNS="desktop full"
#   GRAB_ONLY=0 leaves out the second pair of runs that grab and convert without encoding
#   HELPER=0 leaves out the run through velmora-capture (on by default when run as root, since the
#   helper serves root only; HELPER=/path/to/velmora-capture picks the program)
#
# Patterns: full = the whole screen pans every frame; desktop = a still screen with one 640x360
# region (the same size at every screen size) panning like a video in a window.
# Both sides run as processes of their own, timed the same way from exec to exit (start-up
# included on both), interleaved ours, ref, ours, ref. CPU is the whole process (all threads,
# from wait4); X is the server's CPU during the run less what the painter alone costs it.
# Both outputs are decoded and checked: a flat, missing or short stream fails the run.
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
: "${PATTERNS:=desktop full}" "${GRAB_ONLY:=1}"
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
  local fdfile="$work/displayfd"
  : >"$fdfile"
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  display=":$(head -n1 "$fdfile")"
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

check_stream() {  # label file
  read -r n spread motion < <(stream_stats "$2")
  local ok=1
  [ "$n" -ge $((FRAMES * 9 / 10)) ] || ok=0
  awk -v s="$spread" 'BEGIN {exit !(s >= 20)}' || ok=0
  awk -v m="$motion" 'BEGIN {exit !(m > 0.05)}' || ok=0
  if [ $ok = 0 ]; then
    echo "CHECK FAILED: $1: $n of $FRAMES frames decoded, luma spread $spread, motion $motion" >&2
    failed=1
  fi
  echo "$n $spread $motion"
}

declare -A R
tables=""
for size in $SIZES; do
  start_xvfb "$size"
  for pattern in $PATTERNS; do
    "$tool" paint "$display" "$pattern" "$FPS" >"$work/paint.out" &
    painter=$!
    for _ in $(seq 100); do grep -q ready "$work/paint.out" && break; sleep 0.1; done
    secs=$(awk -v f="$FRAMES" -v r="$FPS" 'BEGIN {printf "%.3f", f / r}')
    base=$("$tool" measure "$xvfb" -- sleep "$secs")
    xbase_rate=$(awk -v x="$(field xcpu_s "$base")" -v w="$(field wall_s "$base")" 'BEGIN {print x / w}')
    for k in ow oc ox rw rc rx ob rb busy held gc gx hc hx pw pc px pb; do R[$k]=0; done
    for rep in $(seq "$REPEATS"); do
      m=$("$tool" measure "$xvfb" -- "$tool" ours "$display" "$FRAMES" "$FPS" "$work/ours.h264" 2>"$work/ours.err")
      R[ow]=$(awk -v a="${R[ow]}" -v b="$(field wall_s "$m")" 'BEGIN {print a + b}')
      R[oc]=$(awk -v a="${R[oc]}" -v b="$(field cpu_s "$m")" 'BEGIN {print a + b}')
      R[ox]=$(awk -v a="${R[ox]}" -v b="$(field xcpu_s "$m")" -v w="$(field wall_s "$m")" -v r="$xbase_rate" \
                'BEGIN {x = b - r * w; print a + (x > 0 ? x : 0)}')
      R[busy]=$(awk -v a="${R[busy]}" -v b="$(field busy_ms "$m")" 'BEGIN {print a + b}')
      R[held]=$(awk -v a="${R[held]}" -v b="$(field held_mean "$m")" 'BEGIN {print a + b}')
      R[ob]=$(stat -c %s "$work/ours.h264")
      if [ -n "$helper" ]; then
        mkdir -p -m 700 "$work/run" "$work/pd"
        m=$(env ProgramData="$work/pd" VELMORA_RUNTIME_DIR="$work/run" "$tool" measure "$xvfb" -- \
              "$tool" helper "$helper" "$display" "$FRAMES" "$FPS" "$work/helper.h264" 2>>"$work/helper.err")
        R[pw]=$(awk -v a="${R[pw]}" -v b="$(field wall_s "$m")" 'BEGIN {print a + b}')
        R[pc]=$(awk -v a="${R[pc]}" -v b="$(field cpu_s "$m")" 'BEGIN {print a + b}')
        R[px]=$(awk -v a="${R[px]}" -v b="$(field xcpu_s "$m")" -v w="$(field wall_s "$m")" -v r="$xbase_rate" \
                  'BEGIN {x = b - r * w; print a + (x > 0 ? x : 0)}')
        R[pb]=$(stat -c %s "$work/helper.h264" 2>/dev/null || echo 0)
      fi
      m=$("$tool" measure "$xvfb" -- $(ref_cmd "$size" "$work/ref.h264"))
      R[rw]=$(awk -v a="${R[rw]}" -v b="$(field wall_s "$m")" 'BEGIN {print a + b}')
      R[rc]=$(awk -v a="${R[rc]}" -v b="$(field cpu_s "$m")" 'BEGIN {print a + b}')
      R[rx]=$(awk -v a="${R[rx]}" -v b="$(field xcpu_s "$m")" -v w="$(field wall_s "$m")" -v r="$xbase_rate" \
                'BEGIN {x = b - r * w; print a + (x > 0 ? x : 0)}')
      R[rb]=$(stat -c %s "$work/ref.h264")
      [ "$GRAB_ONLY" = 1 ] || continue
      m=$("$tool" measure "$xvfb" -- "$tool" ours "$display" "$FRAMES" "$FPS" - 2>>"$work/ours.err")
      R[gc]=$(awk -v a="${R[gc]}" -v b="$(field cpu_s "$m")" 'BEGIN {print a + b}')
      R[gx]=$(awk -v a="${R[gx]}" -v b="$(field xcpu_s "$m")" -v w="$(field wall_s "$m")" -v r="$xbase_rate" \
                'BEGIN {x = b - r * w; print a + (x > 0 ? x : 0)}')
      m=$("$tool" measure "$xvfb" -- $(ref_grab_cmd "$size"))
      R[hc]=$(awk -v a="${R[hc]}" -v b="$(field cpu_s "$m")" 'BEGIN {print a + b}')
      R[hx]=$(awk -v a="${R[hx]}" -v b="$(field xcpu_s "$m")" -v w="$(field wall_s "$m")" -v r="$xbase_rate" \
                'BEGIN {x = b - r * w; print a + (x > 0 ? x : 0)}')
    done
    read -r on ospread omotion < <(check_stream "ours $size $pattern" "$work/ours.h264")
    read -r rn rspread rmotion < <(check_stream "ref $size $pattern" "$work/ref.h264")
    pspread=0
    if [ -n "$helper" ]; then
      read -r pn pspread pmotion < <(check_stream "helper $size $pattern" "$work/helper.h264")
    fi
    stop_pid "$painter"
    painter=""
    tables+=$(awk -v n="$((FRAMES * REPEATS))" -v f="$FRAMES" -v size="$size" -v pat="$pattern" \
      -v ow="${R[ow]}" -v oc="${R[oc]}" -v ox="${R[ox]}" -v rw="${R[rw]}" -v rc="${R[rc]}" -v rx="${R[rx]}" \
      -v busy="${R[busy]}" -v held="${R[held]}" -v reps="$REPEATS" -v ob="${R[ob]}" -v rb="${R[rb]}" \
      -v os="$ospread" -v rs="$rspread" -v xb="$xbase_rate" -v fps="$FPS" -v go="$GRAB_ONLY" \
      -v gc="${R[gc]}" -v gx="${R[gx]}" -v hc="${R[hc]}" -v hx="${R[hx]}" \
      -v hp="$([ -n "$helper" ] && echo 1 || echo 0)" -v pw="${R[pw]}" -v pc="${R[pc]}" -v px="${R[px]}" \
      -v pb="${R[pb]}" -v ps="$pspread" '
      function ms(s) { return s * 1000 / n }
      BEGIN {
        printf "\n%s %s (the painter alone costs the X server %.2f ms per frame; left out)\n", size, pat, xb * 1000 / fps
        printf "  %-28s %10s %10s %10s\n", "ms per frame", "ours", "ffmpeg", "ours/ffmpeg"
        printf "  %-28s %10.2f %10.2f %10.2f\n", "wall (exec to exit)", ms(ow), ms(rw), ow / rw
        printf "  %-28s %10.2f %10.2f %10.2f\n", "process CPU (all threads)", ms(oc), ms(rc), oc / rc
        printf "  %-28s %10.2f %10.2f %10s\n", "X server CPU", ms(ox), ms(rx), (rx > 0 ? sprintf("%.2f", ox / rx) : "-")
        printf "  %-28s %10.2f %10.2f %10.2f\n", "process + X server CPU", ms(oc + ox), ms(rc + rx), (oc + ox) / (rc + rx)
        printf "  %-28s %10.1f %10.1f %10.2f\n", "kB per frame", ob / f / 1000, rb / f / 1000, ob / rb
        printf "  %-28s %10.1f %10.1f\n", "decoded luma spread", os, rs
        if (go == 1) printf "  %-28s %10.2f %10.2f %10.2f\n", "no encoder: process + X CPU", ms(gc + gx), ms(hc + hx), (gc + gx) / (hc + hx)
        printf "  ours: %.2f ms busy per frame in the capture call, %.2f frames held by the encoder\n", busy / reps, held / reps
        if (hp == 1) {
          printf "  %-28s %10s %10s %10s\n", "through velmora-capture", "helper", "in-proc", "helper/in"
          printf "  %-28s %10.2f %10.2f %10.2f\n", "wall (exec to exit)", ms(pw), ms(ow), pw / ow
          printf "  %-28s %10.2f %10.2f %10.2f\n", "helper + reader CPU", ms(pc), ms(oc), pc / oc
          printf "  %-28s %10.2f %10.2f %10.2f\n", "process + X server CPU", ms(pc + px), ms(oc + ox), (pc + px) / (oc + ox)
          printf "  %-28s %10.1f %10.1f %10.2f\n", "kB per frame", pb / f / 1000, ob / f / 1000, (ob > 0 ? pb / ob : 0)
          printf "  %-28s %10.1f %10.1f\n", "decoded luma spread", ps, os
        }
      }')
    tables+=$'\n'
  done
  stop_pid "$xvfb"
  xvfb=""
done
echo "capture path vs ffmpeg x11grab: $FRAMES frames at $FPS fps, $REPEATS runs each, $cores cores, $(uptime | sed 's/.*load/load/')"
printf '%s\n' "$tables"
exit $failed
