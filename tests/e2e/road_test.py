#!/usr/bin/python3
"""The road end to end: velmora-host run on Xvfb with a PulseAudio null sink, signed in through
the relay with a stored always-on record, and headless Chromium watching it by connection code.

  road_test.py <velmora-host> <velmora-relay>

Checks that Chromium decodes the screen for at least 5 s and follows a window moved with
xdotool, hears a tone played into the null sink, opens the host's three channels, and that
when it leaves the host stops capture and sets the virtual monitor count to 0. The host's log
is printed when a check fails (ROAD_KEEP=1 keeps the temporary folder).

As root it runs in a network namespace of its own (a veth pair for the host's and Chromium's
addresses), so that the firewall rule velmora-host run registers stays out of the machine's
ruleset; elsewhere it runs in place.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, log_text, region_mean, wait  # noqa: E402

HOST, RELAY = sys.argv[1], sys.argv[2]
WIDTH, HEIGHT = 1280, 720



def cells(px, py, w, h):
    """The inner thumbnail cells of a screen rectangle (one cell short of each edge)."""
    sx, sy = WIDTH / 64, HEIGHT / 36
    return int(px / sx) + 1, int(py / sy) + 1, int((px + w) / sx) - 1, int((py + h) / sy) - 1


def monitor_count(program_data):
    path = os.path.join(program_data, "VirtualDisplayDriver", "vdd_settings.xml")
    m = re.search(r"<count>\s*(\d+)\s*</count>", open(path).read())
    return int(m.group(1)) if m else None



def in_own_netns():
    """Runs this test again in a new network namespace; its exit code, or None to run in place."""
    return devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__), HOST, RELAY], "VELMORA_ROAD_NETNS")


def main():
    rc = in_own_netns()
    if rc is not None:
        sys.exit(rc)
    tmp = tempfile.mkdtemp(prefix="velmora-road-")
    procs = []
    viewer = None
    log = os.path.join(tmp, "host.log")
    try:
        display, pulse_env = devstack.start_screen_and_sound(tmp, procs, WIDTH, HEIGHT)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)

        # What a signed-in client app leaves behind, and the driver's settings vdd-install writes: a
        # headless machine, whose one monitor is the virtual display, which is on.
        env, tokens, program_data = devstack.signed_in_host_env(HOST, url, tmp, display, pulse_env, "road-box")

        # A white window on the black screen, at the top left.
        xenv = dict(os.environ, DISPLAY=display)
        win_w, win_h = 480, 360
        proc, window = devstack.white_window(display, win_w, win_h, 40, 40, "road")
        procs.append(proc)
        if not check(bool(window), "the test window is on the screen"):
            return

        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        device = devstack.host_device(url, tokens["access_token"], log)
        check(bool(re.fullmatch(r"\d{9}", device["access_id"])), "the host has a 9-digit connection code")
        viewer = devstack.Viewer(url, device["access_id"])

        # Video: decoding goes on for at least 5 s, at 10 frames a second or more throughout.
        if not check(viewer.wait_until(lambda v: v.stat("video") > 0, 60), "Chromium decodes video"):
            return
        first = None
        if viewer.wait_for("first_frame", 10):
            first = viewer.since_request("first_frame")
        print("road: first decoded frame %s after the viewer's connection request" %
              ("%.2f s" % first if first is not None else "(not measured)"), flush=True)
        # The frame size is reported once a frame is rendered, which can come a report after the
        # first decode.
        viewer.wait_until(lambda v: v.stat("width") > 0, 10)
        check(viewer.stat("width") == WIDTH and viewer.stat("height") == HEIGHT,
              "the decoded picture is the screen's size (%sx%s)" % (viewer.stat("width"), viewer.stat("height")))
        counts = [viewer.stat("video")]
        for _ in range(5):
            time.sleep(1.0)
            counts.append(viewer.stat("video"))
        steps = [b - a for a, b in zip(counts, counts[1:])]
        check(all(s >= 10 for s in steps), "frames decoded in each of 5 s: %s" % steps)

        # The picture follows the screen: the window's place is bright, then the new place is.
        a = cells(40, 40, win_w, win_h)
        b = cells(760, 320, win_w, win_h)

        def showing(here, there):
            def seen():
                grey = viewer.frame()
                return grey is not None and region_mean(grey, *here) > 160 and region_mean(grey, *there) < 60
            return seen
        check(wait(showing(a, b), 10), "the decoded picture shows the window at the top left")
        subprocess.run(["xdotool", "windowmove", window, "760", "320"], env=xenv, check=True)
        check(wait(showing(b, a), 10), "after xdotool windowmove the decoded picture shows it at the bottom right")
        before = viewer.frame()
        check(devstack.frame_difference(before, viewer.frame()) < 8, "a still screen decodes to a still picture")

        # Audio: silence until a tone plays into the default sink, then the tone at its own level
        # (a sine of amplitude 0.5 has an RMS of 0.354), as Web Audio on the page hears it.
        check(viewer.stat("audio_rms") < 0.01, "silence before the tone (rms %s)" % viewer.stat("audio_rms"))
        packets, received = viewer.stat("audio_packets"), viewer.stat("audio")
        procs.append(devstack.play_tone(pulse_env, os.path.join(tmp, "tone.wav"), hz=880, seconds=60))
        check(viewer.wait_until(lambda v: abs(v.stat("audio_rms") - 0.354) < 0.07, 20),
              "the tone is heard at its level (rms %s)" % viewer.stat("audio_rms"))
        # Heard within a second or so; a pure tone is small in Opus, so the bytes can take longer.
        check(viewer.wait_until(
                  lambda v: v.stat("audio_packets") > packets + 20 and v.stat("audio") > received + 2000, 10),
              "audio packets arrive (%s -> %s packets, %s -> %s bytes)" %
              (packets, viewer.stat("audio_packets"), received, viewer.stat("audio")))

        # The three channels of the main connection, each once.
        main_channels = [c for c in viewer.channels() if c != "clipboard"]
        check(sorted(main_channels) == ["file", "input-realtime", "input-reliable"],
              "the host's three channels open: %s" % main_channels)
        check(monitor_count(program_data) == 1, "the virtual monitor stays on while a viewer watches")
        shot = viewer.screenshot(os.path.join(tmp, "viewer.png"))
        check(shot is not None and open(shot, "rb").read(8) == b"\x89PNG\r\n\x1a\n", "the page takes a screenshot")

        # Leaving: capture stops and the monitor count goes to 0.
        mark = os.path.getsize(log)
        viewer.leave()
        for line in ("Last WebRTC/GameStream consumer left — stopping shared capture",
                     "Direct capture loop ended after ",
                     "Streaming stopped after ",
                     "VDD deactivated on disconnect (monitor count = 0)"):
            check(devstack.wait_for_log(log, line, 30, mark) is not None, "host log after leaving: " + line)
        check(monitor_count(program_data) == 0, "the monitor count is 0 after the viewer left")
        time.sleep(2)
        with open(log, "rb") as f:
            f.seek(mark)
            after = f.read().decode("utf-8", "replace")
        end = after.rfind("Streaming stopped after ")
        check(end >= 0 and "Capture consumer connected" not in after[end:], "capture does not start again")
        check(host.poll() is None, "the host keeps running, waiting for the next viewer")
    except Exception as e:  # a broken step is one failure, with the log below
        check(False, "the road ran to its end: %r" % e)
    finally:
        code = devstack.finish(procs, [viewer] if viewer is not None else [], log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
