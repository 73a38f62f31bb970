"""What the client road tests share beside devstack.Runner: screen grabs, the window's size, a
window manager's close, the home page seen and the end of a run."""
import ctypes
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import grab_rgb, wait  # noqa: E402, F401


def x(env, *argv):
    r = subprocess.run(list(argv), env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout.decode("utf-8", "replace").strip() if r.returncode == 0 else None


def grab_grey(display, w, h):
    """The whole screen as 8-bit grey, row by row."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                        display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout if len(r.stdout) == w * h else None


def screenshot(display, w, h, path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                    display, "-frames:v", "1", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path if os.path.exists(path) else None


def mean(grey, stride, x0, y0, x1, y1):
    """Mean grey of the screen rectangle [x0, x1) x [y0, y1), sampled every 4 pixels."""
    vals = [grey[y * stride + xx] for y in range(int(y0), int(y1), 4) for xx in range(int(x0), int(x1), 4)]
    return sum(vals) / len(vals)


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
