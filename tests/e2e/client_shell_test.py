#!/usr/bin/python3
"""The client program as a user meets it: velmora_remote on Xvfb with Debian's trayer as the
tray host, signing in at the relay.

  client_shell_test.py <velmora_remote> <velmora-relay> <velmora-host>

A first start reaches "/" from the splash; closing the window hides it; a connection to 27184
from uid nobody shows nothing; a second start with "--autostart" changes nothing; a plain second
start exits 0 and the first is mapped and focused again at "/"; the tray's "Open" shows the
window; "Exit" against `velmora-host run` makes the host stop VelmoraHostService.service (a
recording systemctl) and the client exit 0; with no host it still exits in time; without a tray
a close ends the program. As root it runs in a network namespace of its own: 27183 and 27184
are fixed ports.
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support  # noqa: E402
from client_support import Client, close_window, end, main_window, map_state, x  # noqa: E402, F401

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
SINGLE_INSTANCE_PORT = 27184


def pixel(env, display, wid, dx, dy):
    """The colour at (dx, dy) inside the window, as the screen shows it."""
    info = x(env, "xwininfo", "-id", wid) or ""
    pos = {}
    for line in info.splitlines():
        for key in ("Absolute upper-left X", "Absolute upper-left Y"):
            if key in line:
                pos[key[-1]] = int(line.split(":")[1])
    if len(pos) != 2:
        return None
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1x1", "-i",
                        "%s+%d,%d" % (display, pos["X"] + dx, pos["Y"] + dy), "-frames:v", "1", "-f", "rawvideo",
                        "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return tuple(r.stdout[:3]) if len(r.stdout) >= 3 else None


def focused(env):
    return x(env, "xdotool", "getwindowfocus")


def tray_icon(env):
    """The client's icon window embedded in one of trayer's panel windows."""
    for panel in (x(env, "xdotool", "search", "--name", "^panel$") or "").split():
        tree = x(env, "xwininfo", "-tree", "-id", panel) or ""  # the icon sits in trayer's socket window
        for line in tree.splitlines():
            line = line.strip()
            if line.startswith("0x") and '"velmora_remote"' in line:
                return line.split()[0]
    return None


def visible_windows(env):
    return set((x(env, "xdotool", "search", "--onlyvisible", "--classname", "velmora_remote") or "").split())


def tray_menu(env, icon, keys):
    """Right-clicks the tray icon and, once its menu is shown, picks an item by keyboard. On a
    loaded machine a click now and then opens no menu (seen with xdotool's clicks on trayer's
    embedded icon, not understood yet): it is clicked again, at most three times."""
    menu = None
    for _ in range(3):
        before = visible_windows(env)
        x(env, "xdotool", "mousemove", "--window", icon, "4", "4")
        x(env, "xdotool", "click", "3")
        menu = wait(lambda: visible_windows(env) - before, 5)
        if menu:
            break
    check(bool(menu), "the tray icon's menu opens")
    x(env, "xdotool", "key", *keys)


def nobody_connects(port):
    """A connection to the port from uid nobody, held until the other side closes it."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setuid(65534)
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"activate")
            try:
                while s.recv(16):
                    pass
            except ConnectionResetError:
                pass  # closed with our bytes unread
            os._exit(0)
        except Exception:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def main():
    tmp, procs, _ = devstack.road_work("velmora-shell-")
    clients = []
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs, 1600, 900)
        env = client_support.app_env(tmp, display, XDG_STATE_HOME=os.path.join(tmp, "state"))
        client_support.app_settings(tmp, "serverUrl=%s\nalwaysOnEnabled=false\n" % url)  # always-on: availability_test.py
        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", "120", "--height", "24", "--SetDockType", "false"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(trayer)
        panel = wait(lambda: x(env, "xdotool", "search", "--name", "^panel$"), 10)
        check(panel is not None, "trayer holds the tray")

        first = Client(env, tmp, "first")
        clients.append(first)
        check(first.wait_for("[ROUTER] -> / (from splash)"), "a first start signs in and goes from the splash to /")
        first.wait_for("Native library initialized successfully")  # the log file is written within a second
        text = first.text()
        order = [text.find(t) for t in ("Application starting...", "Logging system initialized",
                                        "Native library initialized successfully")]
        check(-1 not in order and order == sorted(order), "start-up logs in order: %s" % order)
        entry = os.path.join(tmp, "config", "autostart", "velmora_remote.desktop")
        check(os.path.exists(entry) and
              subprocess.run(["desktop-file-validate", entry]).returncode == 0, "the login entry validates")
        wid = wait(lambda: main_window(env), 10)
        check(wid is not None and wait(lambda: map_state(env, wid) == "IsViewable", 10), "the window is shown")
        check(first.wait_for("System tray initialized"), "the tray icon is up")
        check(wait(lambda: pixel(env, display, wid, 20, 600) == (0xFB, 0xF8, 0xFF), 10),
              "with no portal the page is light: %s" % (pixel(env, display, wid, 20, 600),))

        close_window(display, wid)
        check(wait(lambda: map_state(env, wid) == "IsUnMapped", 10), "a close hides the window")
        check(first.proc.poll() is None, "a close with a tray keeps the program running")

        check(nobody_connects(SINGLE_INSTANCE_PORT), "uid nobody reaches 27184")
        check(first.wait_for("Ignored activation request from another user's process", 10),
              "the first instance ignores it")
        check(map_state(env, wid) == "IsUnMapped", "a connection as nobody shows nothing")

        again = Client(env, tmp, "autostart", ["--autostart"])
        check(again.exited(20) == 0, "a second start with --autostart exits 0")
        check(map_state(env, wid) == "IsUnMapped", "and the first stays hidden")

        second = Client(env, tmp, "second")
        check(second.exited(20) == 0, "a second start exits 0")
        check(first.wait_for("Received activation request from another instance", 10), "the first is asked")
        check(wait(lambda: map_state(env, wid) == "IsViewable", 10), "the first is mapped again")
        check(wait(lambda: focused(env) == wid, 10), "and focused")
        check(first.text().rstrip().endswith("") and "Navigated to dashboard" not in first.text(),
              "it stays at / (no navigation from /)")

        close_window(display, wid)
        check(wait(lambda: map_state(env, wid) == "IsUnMapped", 10), "closed again")
        icon = wait(lambda: tray_icon(env), 10)
        check(icon is not None, "the icon sits in trayer's panel")
        if icon:
            tray_menu(env, icon, ["Down", "Return"])
            check(wait(lambda: map_state(env, wid) == "IsViewable", 10), "the tray's Open shows the window")

        # Exit against a running host: it is asked to stop its service.
        systemctl, record = devstack.recording_systemctl(tmp)
        host_env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, display, {})
        host_env["VELMORA_SYSTEMCTL"] = systemctl
        host_log = os.path.join(tmp, "host.log")
        host = devstack.start_host(HOST, host_env, host_log)
        procs.append(host)
        devstack.ControlPort.wait(host).close()
        if icon:
            tray_menu(env, icon, ["Up", "Return"])
            check(first.exited(15) == 0, "the tray's Exit ends the program with 0")
            check(wait(lambda: os.path.exists(record) and "stop VelmoraHostService.service" in open(record).read(), 10),
                  "and the host stopped VelmoraHostService.service")
        devstack.stop(host)

        # Exit with no host to stop.
        lone = Client(env, tmp, "lone")
        clients.append(lone)
        check(lone.wait_for("System tray initialized"), "a new instance has its tray")
        icon = wait(lambda: tray_icon(env), 10)
        if icon:
            began = time.monotonic()
            tray_menu(env, icon, ["Up", "Return"])
            code = lone.exited(15)
            took = time.monotonic() - began
            check(code == 0 and took < 6.5, "Exit with no host ends with 0 in %.1f s" % took)

        # No tray host: a close ends the program. Its desktop prefers dark.
        devstack.stop(trayer)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        dark_env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
        portal = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_portal.py"), "1"], env=dark_env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(portal)
        check(portal.stdout.readline().strip() == b"ready", "a settings portal that prefers dark")
        bare = Client(dark_env, tmp, "bare")
        clients.append(bare)
        check(bare.wait_for("[ROUTER] -> / (from splash)"), "a start without a tray reaches /")
        check(bare.wait_for("Failed to initialize system tray: "), "and says it has no tray")
        wid = wait(lambda: main_window(env), 10)
        if wid:
            wait(lambda: map_state(env, wid) == "IsViewable", 10)
            check(wait(lambda: pixel(env, display, wid, 20, 600) == (0x0F, 0x0F, 0x0F), 10),
                  "the page is dark (#0F0F0F): %s" % (pixel(env, display, wid, 20, 600),))
            close_window(display, wid)
        check(bare.exited(15) == 0, "without a tray a close exits 0")
    finally:
        sys.exit(end(clients, procs, tmp))


if __name__ == "__main__":
    main()
