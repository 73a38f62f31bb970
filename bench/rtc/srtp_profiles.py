#!/usr/bin/python3
"""What one SRTP protect costs through Debian's libsrtp2, for each protection profile.

  srtp_profiles.py [--packets N] [--size BYTES] [--rounds R]

Drives libsrtp2 through the cffi binding aiortc uses (python3-pylibsrtp, linked to the same
libsrtp2.so.1 GStreamer's srtpenc loads). Each profile protects N RTP packets of one SSRC with
rising sequence numbers, as a sender does. A reference loop in the same run does everything but
the protect (the packet copied into the buffer, one cheap call into the library), and its time is
taken off, so the figure is the protect itself. The rounds interleave the profiles; the median
per packet is printed with the process's CPU per packet and the load average.
"""
import argparse
import os
import statistics
import struct
import time

from pylibsrtp import Policy, _binding  # importing it initialises the library

ffi, lib = _binding.ffi, _binding.lib

PROFILES = [
    ("AES_CM_128_HMAC_SHA1_80", Policy.SRTP_PROFILE_AES128_CM_SHA1_80),
    ("AES_CM_128_HMAC_SHA1_32", Policy.SRTP_PROFILE_AES128_CM_SHA1_32),
    ("AEAD_AES_128_GCM", Policy.SRTP_PROFILE_AEAD_AES_128_GCM),
    ("AEAD_AES_256_GCM", Policy.SRTP_PROFILE_AEAD_AES_256_GCM),
]
SSRC = 0x1234ABCD


def session(profile):
    policy = Policy(key=os.urandom(46), ssrc_type=Policy.SSRC_ANY_OUTBOUND, srtp_profile=profile)
    policy.allow_repeat_tx = True
    srtp = ffi.new("srtp_t *")
    rc = lib.srtp_create(srtp, policy._policy)
    if rc != lib.srtp_err_status_ok:
        raise SystemExit("srtp_create failed: %d" % rc)
    return srtp, policy


def packets(n, size):
    payload = os.urandom(size)
    return [struct.pack("!BBHII", 0x80, 0x60 | (0x80 if i % 20 == 19 else 0), i & 0xFFFF, 90 * (i // 20), SSRC)
            + payload for i in range(n)]


def run(srtp, pkts, protect):
    buf = ffi.new("unsigned char[]", len(pkts[0]) + 64)
    length = ffi.new("int *")
    wall, cpu = time.perf_counter(), time.process_time()
    for p in pkts:
        ffi.memmove(buf, p, len(p))
        length[0] = len(p)
        if protect:
            rc = lib.srtp_protect(srtp[0], buf, length)
            if rc != lib.srtp_err_status_ok:
                raise SystemExit("srtp_protect failed: %d" % rc)
        else:
            lib.srtp_profile_get_master_key_length(1)
    return time.perf_counter() - wall, time.process_time() - cpu, length[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packets", type=int, default=50000)
    ap.add_argument("--size", type=int, default=1188, help="payload bytes (1200-byte RTP packets by default)")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    times = {name: ([], []) for name, _ in PROFILES}
    ref = ([], [])
    sizes = {}
    for _ in range(args.rounds):
        for name, profile in PROFILES:
            srtp, keep = session(profile)
            pkts = packets(args.packets, args.size)  # fresh sequence numbers for each session
            w, c, n = run(srtp, pkts, True)
            lib.srtp_dealloc(srtp[0])
            times[name][0].append(w / args.packets)
            times[name][1].append(c / args.packets)
            sizes[name] = n
        w, c, _ = run(None, packets(args.packets, args.size), False)
        ref[0].append(w / args.packets)
        ref[1].append(c / args.packets)
    rw, rc = statistics.median(ref[0]), statistics.median(ref[1])
    print("libsrtp2 protect per packet, %d-byte RTP packets, %d packets x %d rounds, load %.2f %.2f %.2f"
          % (args.size + 12, args.packets, args.rounds, *os.getloadavg()))
    print("reference loop (no protect): %.2f us wall, %.2f us CPU a packet, taken off below" % (rw * 1e6, rc * 1e6))
    print("%-26s %12s %12s %14s" % ("profile", "wall us", "CPU us", "protected size"))
    for name, _ in PROFILES:
        w, c = times[name]
        print("%-26s %12.2f %12.2f %14d" % (name, (statistics.median(w) - rw) * 1e6, (statistics.median(c) - rc) * 1e6,
                                          sizes[name]))


if __name__ == "__main__":
    main()
