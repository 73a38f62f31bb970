"""What the client road tests share beside devstack.Runner: a velmora_remote of their own
(Client) with its environment and settings, the screens and host a viewer meets, screen grabs,
the window's size, a window manager's close, the home page seen, an input method and the end of
a run, and the children a host recorded."""
import ctypes
import glob
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, grab_rgb, wait  # noqa: E402, F401


def x(env, *argv):
    r = subprocess.run(list(argv), env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout.decode("utf-8", "replace").strip() if r.returncode == 0 else None


def painted_console_host(tmp, procs, host_exe, relay_exe, logind_exe, painter, width, height, fps, device_name):
    """A screen the painter changes fps times a second, its sound server, a relay, a console
    session on that screen (the tests' logind) and a signed-in host's environment for it, each
    process in procs: (relay url, session (close() it at the end), env, tokens), or None when the
    painter did not start (a failed check)."""
    display, pulse_env = devstack.start_screen_and_sound(tmp, procs, width, height)
    paint = devstack._spawn([painter, "paint", display, "full", str(fps)], stdout=subprocess.PIPE)
    procs.append(paint)
    if not check(paint.stdout.readline().startswith(b"ready"), "the painter moves the screen"):
        return None
    url, relay = devstack.start_relay(relay_exe)
    procs.append(relay)
    session = devstack.ConsoleSession(logind_exe, tmp, display)
    try:
        env, tokens, _ = devstack.signed_in_host_env(host_exe, url, tmp, display, pulse_env, device_name)
    except BaseException:
        session.close()
        raise
    env.update(session.env)
    return url, session, env, tokens


def recorded_children(runtime_dir, role):
    """{pid: program name} of the children the host in role ("worker", "service") recorded in
    its runtime folder (children/<role>/<pid>, each "<start time> <uid> <program>")."""
    folder = os.path.join(runtime_dir, "children", role)
    out = {}
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return out
    for name in names:
        try:
            with open(os.path.join(folder, name)) as f:
                out[int(name)] = f.read().split()[2]
        except (OSError, ValueError, IndexError):
            pass  # replaced or removed meanwhile
    return out


def hold_processes(pids):
    """{pid: pidfd} for each pid still running: from here on each names that one process."""
    fds = {}
    for pid in pids:
        try:
            fds[pid] = os.pidfd_open(pid)
        except ProcessLookupError:
            pass
    return fds


def still_running(fds, seconds):
    """The pids of held processes still running after seconds (a pidfd turns readable at the
    end); closes the pidfds."""
    deadline = time.monotonic() + seconds
    running = dict(fds)
    while running and time.monotonic() < deadline:
        ready, _, _ = select.select(list(running.values()), [], [], max(0.0, deadline - time.monotonic()))
        for pid in [p for p, fd in running.items() if fd in ready]:
            os.close(running.pop(pid))
    for fd in running.values():
        os.close(fd)
    return sorted(running)


class Client:
    """One velmora_remote process (exe, else the test's first argument) with its output in files."""

    def __init__(self, env, tmp, name, args=(), exe=None):
        self.out_path = os.path.join(tmp, name + ".out")
        self.err_path = os.path.join(tmp, name + ".err")
        # Each process has a log folder of its own, so that its lines are told from the others'.
        env = dict(env, XDG_STATE_HOME=os.path.join(tmp, name + "-state"))
        self.logs = os.path.join(env["XDG_STATE_HOME"], "VelmoraRemote", "logs")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([exe or sys.argv[1], *args], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, start_new_session=True)

    def text(self):
        """Its console output, then its log file (written within a second of each line)."""
        logs = sorted(glob.glob(os.path.join(self.logs, "*-client.log")))
        return "".join(devstack.log_text(p) for p in [self.out_path, self.err_path] + logs)

    def wait_for(self, text, timeout=30):
        return wait(lambda: text in self.text(), timeout)

    def exited(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        devstack.stop(self.proc)


def main_window(env):
    ids = x(env, "xdotool", "search", "--name", "^Velmora Remote$")
    if not ids:
        return None
    for wid in ids.split():
        info = x(env, "xwininfo", "-id", wid) or ""
        if "Width: 1280" in info:
            return wid
    return None


def map_state(env, wid):
    info = x(env, "xwininfo", "-id", wid) or ""
    for line in info.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def end(clients, procs, tmp, logs=()):
    """Stops the clients and the helpers; after a failure shows the clients' output and the
    tails of `logs` first. The work folder stays with ROAD_KEEP set. Called from a test's
    finally, as devstack.finish is: an exception on its way out is a failure; the exit code."""
    raised = sys.exc_info()[1]
    if raised is not None and not isinstance(raised, SystemExit):
        check(False, "the test ran to its end (it raised %s: %s)" % (type(raised).__name__, raised))
    for c in clients:
        c.stop()
    if devstack.failures:
        for c in clients:
            sys.stdout.write("---- %s ----\n%s\n" % (os.path.basename(c.out_path), c.text()[-4000:]))
        for path in logs:
            if os.path.exists(path):
                sys.stdout.write("---- %s ----\n%s\n" % (os.path.basename(path), devstack.log_text(path)[-3000:]))
    for p in reversed(procs):
        devstack.stop(p)
    if os.environ.get("ROAD_KEEP"):
        print("kept", tmp)
    else:
        subprocess.run(["rm", "-rf", tmp])
    print("%d failure(s)" % len(devstack.failures))
    return 1 if devstack.failures else 0


def shown_client(env, tmp, name, focus=False):
    """A Client that signs in and reaches "/", its window shown and moved to the screen's corner
    (and focused): (client, window id or None)."""
    client = Client(env, tmp, name)
    check(client.wait_for("[ROUTER] -> / (from splash)"), "%s start signs in and reaches /" % name)
    wid = wait(lambda: main_window(env), 10)
    check(wid is not None and wait(lambda: map_state(env, wid) == "IsViewable", 10), "%s shows the window" % name)
    if wid:
        x(env, "xdotool", "windowmove", wid, "0", "0")
        if focus:
            x(env, "xdotool", "windowfocus", "--sync", wid)
    return client, wid


def click_at(env, wid, at):
    """A left click at (x, y) inside the window."""
    x(env, "xdotool", "mousemove", "--window", wid, str(at[0]), str(at[1]))
    x(env, "xdotool", "click", "1")


def app_env(tmp, display, **more):
    """The app's environment on display, its home and settings under tmp, without the caller's
    session bus or product folder; more adds to it."""
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("ProgramData", None)
    env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "HOME": os.path.join(tmp, "home"),
                "XDG_CONFIG_HOME": os.path.join(tmp, "config")}, **more)
    return env


def app_settings(tmp, lines):
    """The app's settings file under tmp/config (app_env's) holding lines of [General]: its path."""
    settings = os.path.join(tmp, "config", "VelmoraRemote")
    os.makedirs(settings)
    ini = os.path.join(settings, "settings.ini")
    with open(ini, "w") as f:
        f.write("[General]\n" + lines)
    return ini


def start_viewer_screens(relay_exe, tmp, procs, host_size=(1280, 1024), view_size=(1600, 900)):
    """The host's screen, the viewer's, a sound server and the relay, each kept in procs:
    (host display, viewer display, the sound server's env, relay url)."""
    host_display, host_xvfb = devstack.start_xvfb(*host_size)
    procs.append(host_xvfb)
    view_display, view_xvfb = devstack.start_xvfb(*view_size)
    procs.append(view_xvfb)
    pulse_env, pulse = devstack.start_pulse(tmp)
    procs.append(pulse)
    url, relay = devstack.start_relay(relay_exe)
    procs.append(relay)
    return host_display, view_display, pulse_env, url


def signed_in_host(host_exe, url, tmp, display, pulse_env, name, log, procs):
    """velmora-host run restoring hosting for a device signed in as name, kept in procs, once the
    relay lists it online: (host, its env, the relay's record of the device)."""
    env, tokens, _ = devstack.signed_in_host_env(host_exe, url, tmp, display, pulse_env, name)
    host = devstack.start_host(host_exe, env, log)
    procs.append(host)
    return host, env, devstack.host_device(url, tokens["access_token"], log)


def grab_grey(display, w, h):
    """The whole screen as 8-bit grey, row by row."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                        display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout if len(r.stdout) == w * h else None


def gamestream_host_at_relay(port, url, name, log):
    """StartGameStream, then StartWebRtc for a device signed in at the relay as name, on the host's
    control port: the relay's record of the device once it is online there, or None."""
    if devstack.start_gamestream(port, name) is None:
        return None
    tokens = devstack.sign_in_device(url, name)
    reply = port.ask({"StartWebRtc": {"signaling_url": url, "access_token": tokens["access_token"],
                                      "device_name": name}})
    check(reply == "WebRtcStarted", "the host hosts through the relay: %s" % reply)
    status = wait(lambda: (lambda st: st if st.get("connection_code") else None)(
        port.ask("GetWebRtcStatus").get("WebRtcStatus", {})), 30)
    if not check(bool(status), "the host is online at the relay: %s" % status):
        return None
    return devstack.host_device(url, tokens["access_token"], log, device_id=status["device_id"])


def screenshot(display, w, h, path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                    display, "-frames:v", "1", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path if os.path.exists(path) else None


def mean(grey, stride, x0, y0, x1, y1):
    """Mean grey of the screen rectangle [x0, x1) x [y0, y1), sampled every 4 pixels."""
    vals = [grey[y * stride + xx] for y in range(int(y0), int(y1), 4) for xx in range(int(x0), int(x1), 4)]
    return sum(vals) / len(vals)


def settled(display, w, h, ox, oy, box, least=0, most=255):
    """The region box (x0, y0, x1, y1) of the window at (ox, oy) on a w x h screen is that bright
    and unchanged since the last look (a popup's or the toolbar's animation is over), within 10 s."""
    x0, y0, x1, y1 = box
    seen = []

    def look():
        g = grab_grey(display, w, h)
        v = g is not None and mean(g, w, ox + x0, oy + y0, ox + x1, oy + y1)
        seen.append(v)
        return v is not False and least <= v <= most and len(seen) > 1 and seen[-2] == v
    return wait(look, 10)


def window_size(cenv, wid):
    m = re.search(r"Geometry: (\d+)x(\d+)", x(cenv, "xdotool", "getwindowgeometry", wid) or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


def close_window(display, wid):
    """WM_DELETE_WINDOW, as a window manager's close button sends it."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = xlib.XOpenDisplay(display.encode())
    ev = ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = int(wid)
    ev.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    xlib.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
    xlib.XFlush(dpy)
    xlib.XCloseDisplay(dpy)


class InputMethod:
    """ibus on a display, on a bus of its own under tmp (settings in memory); Qt programs given
    `env` compose through it."""

    def __init__(self, tmp, display):
        folder = os.path.join(tmp, "ibus")
        os.makedirs(folder, exist_ok=True)
        self.address = "unix:path=" + os.path.join(folder, "bus")
        self.env = {"QT_IM_MODULE": "ibus", "IBUS_ADDRESS": self.address}
        self._env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                         XDG_CACHE_HOME=os.path.join(folder, "cache"), GSETTINGS_BACKEND="memory", **self.env)
        self._env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # No panel: it would switch the display's keyboard layout along with the engine.
        self.proc = devstack._spawn(["ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                     "--config=/usr/libexec/ibus-memconf", "--address=" + self.address],
                                    env=self._env)
        self.ready = wait(lambda: self.proc.poll() is None and self._ibus("list-engine") is not None, 30)
        # Qt's ibus context finds the daemon by the file it writes (address and pid), not by IBUS_ADDRESS.
        files = glob.glob(os.path.join(self._env["XDG_CONFIG_HOME"], "ibus", "bus", "*"))
        self.env["IBUS_ADDRESS_FILE"] = files[0] if files else ""
        self.ready = self.ready and bool(files)

    def _ibus(self, *argv):
        return x(self._env, "ibus", *argv)

    def use(self, engine):
        """Every input context composes with that engine from now on; True once it is the one."""
        return wait(lambda: self._ibus("engine", engine) is not None and self._ibus("engine") == engine, 20)


def send_keys(display, wid, keys, delay=0.08):
    """Key presses sent to the window itself ("shift+space", "g", "dead_acute"), as no grab holds
    them back: xdotool's --window turns to XTest for the focused window, which a grab takes."""
    from Xlib import X, XK, display as xdisplay, protocol
    XK.load_keysym_group("xkb")  # the dead keys
    dpy = xdisplay.Display(display)
    win = dpy.create_resource_object("window", int(wid))
    masks = {"shift": X.ShiftMask, "ctrl": X.ControlMask, "alt": X.Mod1Mask}
    try:
        for key in keys:
            *mods, name = key.split("+")
            state = 0
            for m in mods:
                state |= masks[m]
            code = dpy.keysym_to_keycode(XK.string_to_keysym(name))
            if code == 0:
                raise ValueError("no key gives %s" % name)
            for kind in (protocol.event.KeyPress, protocol.event.KeyRelease):
                ev = kind(time=X.CurrentTime, root=dpy.screen().root, window=win, same_screen=1, child=X.NONE,
                          root_x=0, root_y=0, event_x=0, event_y=0, state=state, detail=code)
                win.send_event(ev, X.KeyPressMask if kind is protocol.event.KeyPress else X.KeyReleaseMask)
                dpy.flush()
            time.sleep(delay)
    finally:
        dpy.close()


def typed_text(xev_text):
    """What a text field would hold after the key presses in xev's output: each press's keysym
    as its character, BackSpace taking the last one back."""
    out = []
    for m in re.finditer(r"KeyPress event.*?keysym (0x[0-9a-f]+),", xev_text, re.S):
        sym = int(m.group(1), 16)
        if sym == 0xff08:
            if out:
                out.pop()
        elif sym >= 0x1000000:
            out.append(chr(sym - 0x1000000))
        elif 0x20 <= sym <= 0xff:
            out.append(chr(sym))
    return "".join(out)


def home_shown(display, w, h, ox, oy):
    """The window shows the light home page (its middle is bright)."""
    g = grab_grey(display, w, h)
    return g is not None and mean(g, w, ox + 600, oy + 300, ox + 700, oy + 400) > 200


def runner_alone(client_exe, tmp):
    """A copy of the runner and its native library in a folder of their own under tmp, with no host
    program beside them (the build puts velmora-host next to velmora_remote); its path."""
    import shutil
    folder = os.path.join(tmp, "app")
    os.makedirs(folder)
    copy = os.path.join(folder, os.path.basename(client_exe))
    shutil.copy2(client_exe, copy)
    shutil.copy2(os.path.join(os.path.dirname(os.path.realpath(client_exe)), "libvelmora_native.so"), folder)
    return copy


def finish(client, procs, log, tmp):
    """Stops the runner (its output shown when a check failed), then the rest; the exit code."""
    if client is not None:
        devstack.stop(client.proc)
        if devstack.failures:
            sys.stdout.write("---- client ----\n" + client.text()[-12000:] + "\n")
    return devstack.finish(procs, [], log, tmp)


# The file browser's screen on a display of BROWSER_W x BROWSER_H: the badges of folders and files.
BROWSER_W, BROWSER_H = 1600, 900
PRIMARY, SECONDARY = (0x4C, 0x4F, 0xC4), (0x5C, 0x5D, 0x72)


class Browser:
    """The file browser screen of the runner, found on its pixels."""

    def __init__(self, runner, display, shots):
        self.r, self.display, self.shots = runner, display, shots
        _, self.ox, self.oy = runner.window()

    def shot(self, name):
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (BROWSER_W, BROWSER_H),
                        "-i", self.display, "-frames:v", "1", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def pixel(self, rgb, x, y):
        i = ((self.oy + y) * BROWSER_W + self.ox + x) * 3
        return tuple(rgb[i:i + 3])

    def rows(self):
        """The listing's rows top to bottom: ("dir" | "file", y of the row's middle)."""
        rgb = devstack.grab_rgb(self.display, BROWSER_W, BROWSER_H)
        if rgb is None:
            return []
        out, run, kind = [], 0, None
        for y in range(110, 720):
            p = self.pixel(rgb, 20, y)  # the badge's left, clear of its tag
            k = "dir" if max(abs(a - b) for a, b in zip(p, PRIMARY)) < 12 else \
                "file" if max(abs(a - b) for a, b in zip(p, SECONDARY)) < 12 else None
            if k == kind and k is not None:
                run += 1
                continue
            if kind is not None and 18 <= run <= 30:
                out.append((kind, y - run // 2 - 1))
            kind, run = k, 1
        return out

    def wait_rows(self, kinds, timeout=20):
        return wait(lambda: [k for k, _ in self.rows()] == kinds, timeout)

    def click(self, x, y):
        self.r.click(self.ox + x, self.oy + y)

    def click_row(self, n):
        """A click on row n: a file is selected, a folder marked."""
        rows = self.rows()
        self.click(400, rows[n][1])

    def open_row(self, n):
        """A double click on row n: a folder opens."""
        rows = self.rows()
        subprocess.run(["xdotool", "mousemove", str(self.ox + 400), str(self.oy + rows[n][1]), "click", "--repeat", "2",
                        "--delay", "80", "1"], env=self.r.env, check=True)

    def progress_bar(self):
        """y of a running row's progress bar in the transfer panel: a line of one colour that is
        not the page's, across the row; None without one."""
        rgb = devstack.grab_rgb(self.display, BROWSER_W, BROWSER_H)
        if rgb is None:
            return None
        page = self.pixel(rgb, 4, 700)
        for y in range(104, 290):  # the panel, above the listing
            p = [self.pixel(rgb, x, y) for x in (300, 600, 900)]
            if p[0] == p[1] == p[2] and p[0] != page:
                return y
        return None

    def settled_progress_bar(self):
        """progress_bar() once the panel has stopped scrolling: the same in two looks."""
        first = self.progress_bar()
        time.sleep(0.3)
        return first if first is not None and self.progress_bar() == first else None

    def go_to(self, path):
        self.click(640, 87)  # the path button
        time.sleep(0.5)  # the dialog opens over 150 ms
        subprocess.run(["xdotool", "key", "ctrl+a"], env=self.r.env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", path], env=self.r.env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=self.r.env, check=True)

    def button(self, name):
        # Title bar, right to left: Refresh, Download, Upload; the path bar's Parent folder.
        x = {"upload": 1042, "download": 1134, "refresh": 1230, "parent": 73, "back": 39}[name]
        self.click(x, 87 if name == "parent" else 31)


# The app beside the demo on a screen of DEMO_APP_SCREEN: where its buttons are, the window at
# its place on that screen.
DEMO_APP_SCREEN = (1600, 900)
SETTINGS_BUTTON = (1256, 24)
ALWAYS_AVAILABLE_AT = (640, 120)  # the Always Available row of the settings screen
BACK_BUTTON = (24, 24)


def rerun_with_own_var_lib(flag, script):
    """As root, `script` run again with its arguments in a network namespace of its own (a veth
    pair and a default route) and with an overlay of its own over /var/lib, where an app's host
    keeps its records: that run's exit code. None in that run (flag set); 0 when not root."""
    import shutil
    import tempfile
    if os.environ.get(flag):
        return None
    if os.geteuid() != 0:
        print("skipped: needs root for a network namespace")
        return 0
    env = dict(os.environ, **{flag: "1"})
    env.pop("DISPLAY", None)
    layer = tempfile.mkdtemp(prefix="velmora-varlib-")
    try:
        return subprocess.run(["unshare", "-n", "-m", "sh", "-c", devstack.NETNS_SETUP +
                               ' && ip route add default dev road0 && mkdir "$L/up" "$L/work" && mount -t overlay '
                               'overlay -o "lowerdir=/var/lib,upperdir=$L/up,workdir=$L/work" /var/lib && '
                               'exec "$0" "$@"', sys.executable, os.path.abspath(script), *sys.argv[1:]],
                              env=dict(env, L=layer)).returncode
    finally:
        shutil.rmtree(layer, ignore_errors=True)


def scripts_client(client_exe, state, folder, display, out_path):
    """The app as scripts/client opens it (devstack.py client) with its settings in folder, on
    display: a devstack.Runner."""
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    env.pop("SSL_CERT_FILE", None)  # scripts/client gives it the demo's CA itself
    here = os.path.dirname(os.path.abspath(__file__))
    return devstack.Runner.command(
        [sys.executable, os.path.join(here, "..", "..", "tools", "devstack", "devstack.py"), "client", "--client",
         client_exe, "--state", state, "--folder", folder], env,
        os.path.join(folder, "state", "VelmoraRemote", "logs"), out_path)


def stop_app(runner):
    """Stops a scripts/client runner (its output shown when a check failed) and ends what it left."""
    started = devstack.descendants(runner.proc.pid)
    devstack.stop(runner.proc)
    if devstack.failures:
        sys.stdout.write("---- client ----\n" + runner.text()[-15000:] + "\n")
    wait(lambda: not any(os.path.exists("/proc/%d" % p) for p in started), 10)
    for p in started:
        if os.path.exists("/proc/%d" % p):
            print("note: the app left %d (%s) running; ended" % (p, open("/proc/%d/cmdline" % p).read()))
            os.kill(p, 9)


def end_demo_run(runner, run, procs, tmp):
    """The end of a test of the app beside the demo: the app, the demo (its lines shown), the rest,
    then the work folder (kept with ROAD_KEEP)."""
    import shutil
    if runner is not None:
        stop_app(runner)
    if run is not None:
        run.stop()
    for p in reversed(procs):
        devstack.stop(p)
    if os.environ.get("ROAD_KEEP"):
        print("kept", tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
