#!/usr/bin/env bash
# Glass-to-glass latency: a colour change drawn on the Xvfb screen to the first frame headless
# Chromium decoded showing it, through velmora-host and through a plain GStreamer pipeline
# (ximagesrc, x264enc zero-latency, webrtcbin) with the same encoder settings, to the same page.
#
#   bench/glass/run.sh [--quick] [build dir] [glass_bench.py options]   (build dir: build/default)
#   CHANGES=40 INTERVAL=300 SIZE=1920x1080 SIDES=ours,ref REPEATS=1 (runs of each side, interleaved)
#   SIDES=remote,chromium: velmora_remote and Chromium showing the devstack page, each in a 1280x720
#   window on a second Xvfb, timed to the change's first appearance there (velmora_glass_watcher).
#
# --quick: 8 changes on a 640x360 screen; fails unless both sides detect nearly all of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=()
if [ "${1:-}" = "--quick" ]; then
  quick=(--quick)
  shift
fi
build="${1:-build/default}"
[ $# -gt 0 ] && shift
for t in velmora_glass_drawer velmora_glass_watcher velmora_remote velmora-host velmora-relay velmora-capture velmora_frame_bench; do
  [ -n "$(find "$build" -maxdepth 4 -type f -name "$t" -perm -u+x -print -quit 2>/dev/null)" ] ||
    cmake --build "$build" --target "$t"
done
opts=()
[ -n "${CHANGES:-}" ] && opts+=(--changes "$CHANGES")
[ -n "${INTERVAL:-}" ] && opts+=(--interval "$INTERVAL")
[ -n "${SIZE:-}" ] && opts+=(--size "$SIZE")
[ -n "${SIDES:-}" ] && opts+=(--sides "$SIDES")
[ -n "${REPEATS:-}" ] && opts+=(--repeats "$REPEATS")
# /usr/bin/python3: the interpreter with gi (GStreamer) and websockets.
exec /usr/bin/python3 bench/glass/glass_bench.py "${quick[@]}" --build "$build" "${opts[@]}" "$@"
