#!/usr/bin/python3
"""The client program against a hostile host, as root in a network namespace of IPv4 alone.

  hostile_host_test.py <velmora_remote> <velmora-relay>

hostile_host.py (aiortc) registers at the relay; velmora_remote (its own Xvfb) connects to it by
its code and opens the toolbar's File Manager, driven with xdotool. The user selects the three
listed files and downloads them into a folder that already holds a ".bashrc" and an "x.txt":
- "holiday.jpg", whose path ends in ".bashrc", is refused before anything is asked for;
- "big.bin", listed at 71 bytes, announced at 2^40 over the direct route, is refused and does
  not fall back; the viewer stops reading the host's stream;
- "x.txt", offered over the direct route at another machine of the LAN, reaches that machine
  with nothing and comes over the data channel, saved as "x (1).txt" beside the user's own.
Each refusal is a row of the transfer panel that says why, and a bar "Download failed: ...";
nothing of the user's is replaced and no partial file stays. ROAD_KEEP=1 keeps the screenshots.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402

sys.path.insert(0, HERE)
import client_support  # noqa: E402
from client_support import Browser  # noqa: E402

CLIENT, RELAY = sys.argv[1:3]
PYTHON = "/usr/bin/python3"
OTHER = "10.77.0.50"  # another machine of the LAN, as far as the viewer can tell


class HostLines:
    """The hostile host's lines, read as they come."""

    def __init__(self, proc):
        self.proc, self.lines = proc, []
        import threading
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def first(self, prefix, timeout=30):
        found = wait(lambda: next((l for l in self.lines if l.startswith(prefix)), None), timeout)
        return found

    def all(self, prefix):
        return [l for l in self.lines if l.startswith(prefix)]


def main():
    rc = devstack.rerun_in_own_netns([PYTHON, os.path.abspath(__file__), *sys.argv[1:]], "VELMORA_HOSTILE_ROAD_NETNS")
    if rc is not None:
        sys.exit(rc)
    if os.geteuid() != 0:
        print("needs root: a network namespace of its own")
        sys.exit(77)
    # A LAN of IPv4 alone, as in the files road; the other machine's address beside the host's.
    for conf in ("all", "default", "road0", "road1", "lo"):
        subprocess.run(["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % conf], check=True)
    subprocess.run(["ip", "addr", "add", OTHER + "/24", "dev", "road1"], check=True)
    tmp = tempfile.mkdtemp(prefix="velmora-hostile-road-")
    shots = os.path.join(tmp, "shots")
    os.makedirs(shots)
    procs, runner, host = [], None, None
    try:
        fetched = os.path.join(tmp, "fetched")
        os.makedirs(fetched)
        own = {".bashrc": b"alias ls='ls --color'\n", "x.txt": b"the user's own x\n"}
        for name, body in own.items():
            with open(os.path.join(fetched, name), "wb") as f:
                f.write(body)

        display, xvfb = devstack.start_xvfb(client_support.BROWSER_W, client_support.BROWSER_H)
        procs.append(xvfb)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)
        host_log = os.path.join(tmp, "hostile-host.err")
        with open(host_log, "w") as err:
            host = subprocess.Popen([PYTHON, os.path.join(HERE, "hostile_host.py"), url, OTHER], stdout=subprocess.PIPE,
                                    stderr=err, start_new_session=True)
        procs.append(host)
        said = HostLines(host)
        registered = said.first("registered ")
        if not check(registered is not None, "the hostile host registers at the relay"):
            return
        code = registered.split()[2]

        runner = devstack.Runner(CLIENT, tmp, display, url, None, {"VELMORA_PICK_FOLDER": fetched})
        check(runner.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in and shows its home")
        runner.connect(code)
        if not check(runner.wait_for("[RemoteSession] Connected!", 60), "the runner connects to the host"):
            return
        time.sleep(2)  # the remote screen is shown
        b0 = Browser(runner, display, shots)
        b0.shot("connected")
        _, ox, oy = runner.window()
        runner.click(ox + 24, oy + 24)
        time.sleep(0.5)  # the toolbar slides in over 200 ms
        runner.click(ox + 266, oy + 24)
        check(runner.wait_for("[ROUTER] push /files/", 10), "the toolbar's File Manager opens the browser")
        b = Browser(runner, display, shots)
        if not check(b.wait_rows(["file", "file", "file"]), "the listing shows three files: %s" % b.rows()):
            b.shot("listing-failed")
            return
        b.shot("listing")

        # big.bin, x.txt, holiday.jpg: the downloads run in the order picked.
        for row in (1, 2, 0):
            b.click_row(row)
        time.sleep(0.3)
        b.button("download")
        refused_size = "Refused: the host announced 1099511627776 bytes for a file listed at 71 bytes"
        refused_name = 'Refused: the host listed "holiday.jpg" but its path names ".bashrc"'
        check(runner.wait_for(refused_size, 30), "big.bin is refused for its announced size")
        check(wait(lambda: open(os.path.join(fetched, "x (1).txt"), "rb").read() == b"hello"
                   if os.path.exists(os.path.join(fetched, "x (1).txt")) else False, 30),
              "x.txt comes over the data channel, saved as x (1).txt")
        check(runner.wait_for(refused_name, 30), "holiday.jpg is refused for a path that names another file")
        time.sleep(1)  # the last row and bar are drawn
        shot = b.shot("refused")
        print("screenshot: %s" % shot)

        # What the host saw: its own server got the big.bin header and lost the viewer long before
        # 2^40 bytes; the other machine got nothing; only x.txt was asked for over the channel.
        check(said.first("direct-header /pics/big.bin", 10) is not None, "the direct route went to the host's own server")
        closed = said.first("direct-closed ", 40)
        sent = int(closed.split()[1]) if closed else None
        check(sent is not None and sent < 64 << 20, "the viewer stopped reading the host's stream (%s bytes sent)" % sent)
        check(not said.all("other-machine"), "nothing reached the other machine: %s" % said.all("other-machine"))
        asked = [l for l in said.all("file ") if l in ("file download_request", "file tcp_transfer_info")]
        check(asked == ["file tcp_transfer_info", "file tcp_transfer_info", "file download_request"],
              "one direct offer each for big.bin and x.txt, the channel for x.txt alone: %s" % asked)
        check("Same-LAN TCP path unavailable" in runner.text() and "the session reaches the host at" in runner.text(),
              "x.txt fell back: the other machine is not where the session reached the host")

        # Nothing of the user's replaced, nothing partial, nothing else saved.
        for name, body in own.items():
            check(open(os.path.join(fetched, name), "rb").read() == body, "%s is the user's own still" % name)
        check(sorted(os.listdir(fetched)) == [".bashrc", "x (1).txt", "x.txt"],
              "the folder holds the user's two files and x (1).txt: %s" % sorted(os.listdir(fetched)))
    except Exception as e:
        check(False, "the road ran to its end: %r" % e)
    finally:
        if runner is not None:
            runner.stop()
            if devstack.failures:
                sys.stdout.write("---- client ----\n" + runner.text()[-15000:] + "\n")
        if host is not None and devstack.failures:
            try:
                sys.stdout.write("---- host ----\n" + open(os.path.join(tmp, "hostile-host.err")).read()[-5000:] + "\n")
            except OSError:
                pass
        # Here, not after: an early return out of the checks must end with their code too.
        sys.exit(devstack.finish(procs, [], os.devnull, tmp))


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
