#!/usr/bin/python3
"""Where the viewers' send threads of a running velmora-host spend their CPU, from perf samples.

  viewer_profile.py PID VIEWERS [--seconds S]

Samples the host (perf record -g, CPU clock) for S seconds and sorts the samples of each peer's
sending threads (the appsrc streaming threads: a video one sends each frame with one sendmmsg,
an audio one each packet with a sendmsg) by what their stack holds:

  delivery   the receiving socket's side of a loopback datagram (the kernel's receive path, the
             namespace's input rules, the reader's wake-up), which the sender's system call
             carries on loopback and a network card takes off the host
  UDP send   the rest of the send system call (route, socket buffer, output)
  wake-ups   futex and scheduling: the thread's wake-up for each push into its appsrc
  SRTP       the SRTP encoder's cipher and digest
  elements   the rest: GStreamer's elements and pads, GLib, libnice's user side

and counts the run time's samples in the track's own chain (the packetizer, the NACK ring and
the appsrc push, on the writers' threads), where the call graph reaches it. Figures are cores a
viewer. host_viewers.py --profile runs this after its largest round's window.
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

FREQUENCY = 997
CLASSES = ("delivery", "UDP send", "wake-ups", "SRTP", "elements")


def classify(frames):
    """The class of one sample of a send thread, from its frames (innermost first)."""
    syms = [f[0] for f in frames]
    if any(s in ("__netif_receive_skb", "process_backlog", "__netif_receive_skb_core") for s in syms):
        return "delivery"
    if any(s in ("udp_sendmsg", "__sys_sendmmsg", "___sys_sendmsg", "__libc_sendmsg", "__sendmmsg") for s in syms):
        return "UDP send"
    if any("futex" in s or s in ("__schedule", "schedule", "finish_task_switch") for s in syms):
        return "wake-ups"
    sym, dso = frames[0] if frames else ("", "")
    if "libcrypto" in dso or "Srtp" in sym or "srtp" in sym.lower():
        return "SRTP"
    return "elements"


def read_samples(script_text):
    """(thread name, tid, [(symbol, dso), ...]) for each sample of `perf script -F comm,tid,ip,sym,dso`."""
    samples, cur = [], None
    for line in script_text.splitlines():
        if not line.strip():
            if cur:
                samples.append(cur)
            cur = None
        elif not line[0].isspace():
            head = line.split()
            cur = (" ".join(head[:-1]), head[-1], [])
        elif cur is not None:
            parts = line.split(None, 1)
            rest = parts[1] if len(parts) > 1 else ""
            sym, _, dso = rest.rpartition(" (")
            cur[2].append((sym.split("+")[0], dso.rstrip(")")))
    if cur:
        samples.append(cur)
    return samples


def summarize(samples, seconds, viewers):
    """{"video"/"audio": {class: cores a viewer}, "chain": cores a viewer, "threads": {...}}."""
    by_thread = collections.defaultdict(list)
    for comm, tid, frames in samples:
        if comm.startswith("appsrc"):
            by_thread[tid].append(frames)
    kinds = {}
    for tid, stacks in by_thread.items():
        syms = {f[0] for st in stacks for f in st}
        if "__sendmmsg" in syms or "__sys_sendmmsg" in syms:
            kinds[tid] = "video"
        elif "__libc_sendmsg" in syms or "___sys_sendmsg" in syms:
            kinds[tid] = "audio"
    scale = 1.0 / FREQUENCY / seconds / viewers
    out = {"video": collections.Counter(), "audio": collections.Counter(), "chain": 0.0,
           "threads": collections.Counter(kinds.values())}
    for tid, kind in kinds.items():
        for st in by_thread[tid]:
            out[kind][classify(st)] += scale
    for comm, _, frames in samples:
        if comm == "velmora-host" and any(s.startswith("rtc::") or s.startswith("gst_app_src_push") for s, _ in frames):
            out["chain"] += scale
    return out


def profile(pid, seconds, viewers, folder):
    """Samples the host for `seconds`; None where perf is missing or refused."""
    perf = shutil.which("perf")
    if not perf:
        return None
    data = os.path.join(folder, "viewers.perf.data")
    rec = subprocess.run([perf, "record", "-q", "-g", "-F", str(FREQUENCY), "-p", str(pid), "-o", data, "--",
                          "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if rec.returncode != 0 or not os.path.exists(data):
        return None
    script = subprocess.run([perf, "script", "-i", data, "-F", "comm,tid,ip,sym,dso"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, errors="replace")
    os.unlink(data)
    return summarize(read_samples(script.stdout), seconds, viewers)


def describe(p, label=""):
    lines = ["%sa viewer's send threads, cores (%d video, %d audio threads sampled):"
             % (label, p["threads"]["video"], p["threads"]["audio"])]
    for kind in ("video", "audio"):
        total = sum(p[kind].values())
        parts = ", ".join("%s %.4f" % (c, p[kind][c]) for c in CLASSES)
        lines.append("  %-5s %.4f: %s" % (kind, total, parts))
    lines.append("  the track's chain on the run time: at least %.4f" % p["chain"])
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("viewers", type=int)
    ap.add_argument("--seconds", type=float, default=8)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="velmora-profile-")
    try:
        p = profile(args.pid, args.seconds, args.viewers, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if p is None:
        print("perf could not sample the host")
        sys.exit(1)
    print(describe(p))


if __name__ == "__main__":
    main()
