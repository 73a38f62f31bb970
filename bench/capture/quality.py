#!/usr/bin/env python3
"""Luma PSNR of a decoded stream against the painter's own pictures.

    quality.py STREAM.h264 TRUTH_DIR WxH [FPS]

The painter of a quality run stamps each step's number along the top of the screen and keeps the
luma of some steps (TRUTH_DIR/<step>.y, converted as the capture path converts the screen). Each
decoded picture is matched to its step by the stamp; those with a kept step are compared below
the stamp's rows. Prints "quality: matched=N mean_psnr=DB frozen_psnr=DB second_psnr=DB unread=N
frames=N": the mean over matched pictures, the last picture (the screen after the painter's last
step, which stays) against that step, and the picture FPS pictures (one second) after the first
that shows the last step, or the last when the stream ends before.
"""
import math
import os
import subprocess
import sys

import numpy as np

STAMP_ROWS = 16


def psnr(a, b):
    d = a[STAMP_ROWS:].astype(np.int32) - b[STAMP_ROWS:].astype(np.int32)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def step_of(y):
    # 16 blocks of 16x16, a set bit white; the middle of each block decides.
    bits = y[4:12, :256].reshape(8, 16, 16)[:, :, 4:12].mean(axis=(0, 2))
    # Studio range: black 16, white 235.
    if np.any((bits > 90) & (bits < 160)):
        return None
    return int(sum(1 << i for i, v in enumerate(bits) if v >= 160))


def main():
    stream, truth_dir, size = sys.argv[1], sys.argv[2], sys.argv[3]
    w, h = (int(v) for v in size.split("x"))
    fps = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    truth = {}
    for name in os.listdir(truth_dir):
        if name.endswith(".y"):
            truth[int(name[:-2])] = os.path.join(truth_dir, name)
    last_step = max(truth) if truth else -1
    # The decoder's own 4:2:0 planes, luma as coded (a gray output would be rescaled to full range).
    dec = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                           stdout=subprocess.PIPE)
    frame_size = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    scores, unread, frames, last, last_k = [], 0, 0, None, None
    stopped_at, second = None, None  # the first picture of the last step; the one a second later
    while True:
        buf = dec.stdout.read(frame_size)
        if len(buf) < frame_size:
            break
        frames += 1
        y = np.frombuffer(buf, dtype=np.uint8, count=w * h).reshape(h, w)
        k = step_of(y)
        last, last_k = y, k
        if k == last_step and stopped_at is None:
            stopped_at = frames - 1
        if stopped_at is not None and frames - 1 == stopped_at + fps:
            second = y.copy()
        if k is None:
            unread += 1
            continue
        if k in truth:
            t = np.fromfile(truth[k], dtype=np.uint8).reshape(h, w)
            scores.append(psnr(y, t))
            if os.environ.get("QUALITY_FRAMES") and scores[-1] < float(os.environ["QUALITY_FRAMES"]):
                rows = np.nonzero(np.any(y[STAMP_ROWS:] != t[STAMP_ROWS:], axis=1))[0] + STAMP_ROWS
                cols = np.nonzero(np.any(y[STAMP_ROWS:] != t[STAMP_ROWS:], axis=0))[0]
                print(f"frame {frames - 1} step {k}: {scores[-1]:.2f} dB, rows {rows.min()}-{rows.max()} "
                      f"({len(rows)}), columns {cols.min()}-{cols.max()}", file=sys.stderr)
    dec.wait()
    frozen, after_second = 0.0, 0.0
    if last is not None and last_k == last_step and last_step in truth:
        still = np.fromfile(truth[last_step], dtype=np.uint8).reshape(h, w)
        frozen = psnr(last, still)
        after_second = psnr(second if second is not None else last, still)
    mean = sum(scores) / len(scores) if scores else 0.0
    print(f"quality: matched={len(scores)} mean_psnr={mean:.2f} frozen_psnr={frozen:.2f} second_psnr={after_second:.2f} unread={unread} "
          f"frames={frames} last_step={last_k if last_k is not None else -1} frozen_step={last_step}")


if __name__ == "__main__":
    main()
