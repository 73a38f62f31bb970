#!/usr/bin/python3
"""The GameStream client session against gamestream_fake_host's host, written from the wire
format alone and importing nothing of the product. Over TLS with a pinned self-signed
certificate it serves /serverinfo, /launch and /cancel, and the test checks their queries in
order; it checks the hello byte by byte and the tagged punches from the client's video and audio
sockets; then it sends an ffmpeg-made H.264 stream as plain frames, one-block FEC frames missing
data shards, multi-block frames of 256-shard blocks missing shards, a duplicate, a stale frame, a
flipped tag bit and a datagram from another port, and a 1 kHz Opus tone (ffmpeg's). Pass: the client's sink gets exactly the sent
access units (ffprobe reads them), the recoveries and the decryption failure are counted, a
heartbeat comes each second, the unacknowledged key-frame request is sent 7 times at 0, 25, 85,
205, 455, 955 and 1955 ms, the route's inputs arrive as the host reads them, and disconnect sends
the terminate and /cancel, and the tone is the loudest pitch on the client's null sink (parec).

  gamestream_fake_host_test.py <velmora_gamestream_client_driver>
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
import gamestream_control_probe as control  # noqa: E402
import gamestream_fake_host as fake  # noqa: E402

DRIVER = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


def main():
    tmp = tempfile.mkdtemp(prefix="velmora-gsfake-")
    host = fake.Host(tmp)
    units = fake.h264_units(tmp)
    check(len(units) == 12, "ffmpeg made 12 access units")
    tone = fake.opus_tone(tmp)
    check(len(tone) >= 400, "ffmpeg made 8 s of Opus packets: %d" % len(tone))
    client_pulse, pulse = devstack.start_pulse(os.path.join(tmp, "client"))
    # The stream, sealed before the client comes (the host's clock readings then stay exact).
    plan = fake.probe_plan(host, units)
    out = os.path.join(tmp, "sink.h264")
    expires = int(time.time() * 1000) + 100000
    driver = subprocess.Popen([DRIVER, "127.0.0.1", str(host.port), host.pin.upper(), "viewer-fake", "host-fake",
                               host.token, str(expires), out, "", "12", "audio"], stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, **client_pulse),
                              stderr=open(os.path.join(tmp, "driver.log"), "w"))
    lines = devstack.JsonLines(driver.stdout)
    said, read_until = lines.said, lines.until

    try:
        ok = host.wait(lambda: host.client_video is not None and len(host.punches["audio"]) > 0)
        check(ok, "punches reach the video and audio ports")
        paths = [(p, [k for k, _ in q]) for p, q, _ in host.requests]
        base = ["uniqueid", "hostid", "launch_token"]
        check(paths[:2] == [("/serverinfo", base),
                            ("/launch", base + ["appid", "mode", "bitrate", "codec", "localAudioPlayMode",
                                                "surroundAudioInfo", "fec", "fecmb"])],
              "the set-up queries in order: %s" % paths[:2])
        launch = dict(host.requests[1][1])
        check(launch.get("launch_token") == host.token and launch.get("codec") == "1" and launch.get("mode") == "640x480x30",
              "the launch names the token, H.264 and the mode")
        hello = host.control_log[0][4] if host.control_log else b""
        want = b"\x00" + struct.pack("<I", 0)
        check(hello == want + control.tag(host.mac, want), "the hello is type 0, sequence 0 and its tag, byte for byte")
        punch = b"\x00" + struct.pack("<I", 42)
        check(all(d == punch for d, _ in host.punches["video"] + host.punches["audio"]), "punches are 00 + gamesession LE32")

        check(read_until("audio") is True, "the client's audio playback starts")
        audio_dest = host.punches["audio"][-1][1]

        def play():
            start = time.monotonic()
            for seq, packet in enumerate(tone):
                try:
                    host.audio.sendto(host.audio_datagram(seq, packet), audio_dest)
                except OSError:  # the client closed its audio socket
                    return
                time.sleep(max(0.0, start + (seq + 1) * 0.02 - time.monotonic()))
        threading.Thread(target=play, daemon=True).start()

        fake.send_plan(host, plan, host.client_video, 0.01)
        check(read_until("keyFrames") is not None and said.get("frames") == 12, "the sink gets 12 frames: %s" % said)
        pitch, level = devstack.null_sink_tone(client_pulse)
        check(abs(pitch - 1000) < 20 and level > 0.02, "the tone plays on the client's sink: %.0f Hz, %.3f" % (pitch, level))
        check(read_until("decryptionFailures") is not None and said["decryptionFailures"] >= 1,
              "the flipped tag counts as a decryption failure: %s" % said)
        check(said.get("fecRecoveries", 0) >= 7, "FEC recoveries counted (3 single-block, 4 256-shard blocks): %s" % said)
        check(read_until("disconnected") is True, "the driver disconnects")
        driver.wait(10)
        sink = open(out, "rb").read()
        check(sink == b"".join(units), "the sink's bytes are exactly the access units sent (%d of %d bytes)" %
              (len(sink), len(b"".join(units))))
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                "stream=codec_name,nb_read_frames", "-of", "json", out], capture_output=True, text=True)
        s = (json.loads(probe.stdout or "{}").get("streams") or [{}])[0]
        check(s.get("codec_name") == "h264" and s.get("nb_read_frames") == "12", "ffprobe reads them: %s" % s)

        log = list(host.control_log)
        idr = [e for e in log if e[1] == 2]
        first = [e for e in idr if e[2] == idr[0][2]] if idr else []
        at = [round((e[0] - first[0][0]) * 1000) for e in first]
        # Each resend is due its delay after the one before, so a late one moves the rest: the gaps
        # are checked, never early and late by at most a busy machine's scheduling, 80 ms or a
        # quarter of the delay, which still tells each delay from the next, twice as long. One gap
        # may be later, up to 300 ms: a loaded machine was seen to hold the client back once in a
        # schedule, 121 ms on the 500 ms delay and 114 ms on the 25 ms one. The schedule itself is
        # checked exactly on the client clock by the unit tests.
        gaps = [b - a for a, b in zip(at, at[1:])]
        want = [25, 60, 120, 250, 500, 1000]
        late = [g - w for g, w in zip(gaps, want) if g > w + max(80, w // 4)]
        check(len(at) == 7 and all(g >= w - 3 for g, w in zip(gaps, want)) and len(late) <= 1 and
              all(d <= 300 for d in late), "the unacknowledged key-frame request is sent 7 times at %s ms" % at)
        beats = [e[0] for e in log if e[1] == 4]
        gaps = [b - a for a, b in zip(beats, beats[1:])]
        check(len(beats) >= 3 and all(0.9 <= g <= 1.1 for g in gaps), "a heartbeat each second: %s" % len(beats))
        inputs = [e[3] for e in log if e[1] == 1]
        key_down = [e for e in log if e[1] == 1 and e[3] == bytes.fromhex("041e000000")]
        check(len(key_down) == 1 and key_down[0][4][:10] == b"\x01" + struct.pack("<I", key_down[0][2]) +
              bytes.fromhex("041e000000"), "key down 0x1E is 01, the sequence, 04 1E 00 00 00")
        check(bytes.fromhex("0600800080") in inputs, "(0.5, 0.5) arrives as 32768, 32768")
        texts = [p for p in inputs if p[:1] == b"\x07"]
        check(any(p[1:3] == struct.pack("<H", 4096) and p[3:] == b"x" * 4096 for p in texts), "5000 ASCII bytes → 4096")
        cut = [p for p in texts if p[1:3] == struct.pack("<H", 4095)]
        ok = bool(cut)
        if ok:
            try:
                cut[0][3:].decode("utf-8")
            except UnicodeDecodeError:
                ok = False
        check(ok, "a cut multi-byte text is valid UTF-8 of 4095 bytes")
        check(any(e[1] == 5 for e in log), "disconnect sends the terminate")
        check(host.requests[-1][0] == "/cancel", "and /cancel")
        check(host.token not in open(os.path.join(tmp, "driver.log"), errors="replace").read(),
              "the launch token never reaches the client's log")
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait()
        devstack.stop(pulse)
        if not failures:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
