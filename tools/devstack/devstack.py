"""The development stack: an X display, a sound server, the relay, a signed-in host and a viewer.

Used by the road test, the benchmarks, scripts/run and scripts/watch. Every start_* function
starts one process in a process group of its own and returns it; stop(proc) ends the group.
Nothing here installs anything or writes outside the folders it is given (velmora-host run
itself registers its nftables rule; the road test keeps that in a network namespace).

  start_xvfb(width=1920, height=1080, auth_folder=None) -> (display, proc)
      Xvfb on a free display number (one it locks); returns once it accepts clients and
      answers on both its sockets as itself (x_server_is(display, proc): the peer pid of the
      abstract and of the file socket), else takes the next number. It admits only its cookie:
      with auth_folder that of auth_folder/Xauthority (write_xauthority(path, display): 0600,
      valid under any host name), else one in a file in a folder of ours alone (removed at exit)
      that XAUTHORITY in os.environ names from then on, for what we start.
      own_xauthority_for(display, folder, owner) -> a copy of that cookie in folder for another
      user (a pwd entry) we hand the display to, or None. free_display_number() skips what
      held_display_numbers() names: lock files, socket files and the abstract sockets any user
      may bind first.
  start_user_pulse(runtime_dir, home, user=None) -> (env, proc)
      The demo's PulseAudio as user (a pwd entry), socket in runtime_dir/pulse (0700), cookie
      authentication (home/.config/pulse/cookie, PULSE_COOKIE in env), the null sink "road" as
      the default sink, no module loading after its start.
  start_pulse(runtime_dir) -> (env, proc)
      The tests' PulseAudio in start_user_pulse's form (as nobody when root, cookie asked, no
      module loading after its start) with the null sink "road" as the default sink. env holds
      HOME, XDG_RUNTIME_DIR (ours, under runtime_dir), PULSE_SERVER and PULSE_COOKIE for the
      host and for players.
  play_tone(env, path, hz=1000, seconds=30, amplitude=0.5) -> proc
      Writes a 48 kHz stereo sine to path (WAV) and plays it with paplay into the default sink.
  start_relay(relay_exe, port=0) -> (http_url, proc)
      velmora-relay on loopback; http_url is taken from "velmora-relay listening on ...".
  sign_in_device(http_url, device_name, installation_id=None) -> tokens
      The relay's device sign-in: {"user", "access_token", "refresh_token"}.
  store_always_on(program_data, signaling_url, tokens, device_name) -> path
      Writes <program_data>/VelmoraRemote/always_on_state.json as the client app stores it after
      sign-in (two-space indented, owner-only), so that "velmora-host run" restores hosting.
  host_env(program_data, runtime_dir, display, pulse_env, base=os.environ) -> env
      The host's environment: ProgramData (product folder), VELMORA_RUNTIME_DIR (local sockets),
      TEMP, DISPLAY and the sound server's variables.
  start_signed_in_host(host_exe, relay_url, work, display, name, log_path) -> (host, pulse, code)
      A private PulseAudio and "velmora-host run" restoring hosting for a device signed in as
      name (its product folder under work), once online at the relay.
  start_host(host_exe, env, log_path, hostname=None) -> proc
  signed_in_host_env(host_exe, http_url, work, display, pulse_env, device_name) -> (env, tokens, program_data)
      What a signed-in client app leaves behind (an always-on record under work/programdata) and a
      headless machine's virtual display switched on: the environment "velmora-host run" then
      restores hosting in.
      "velmora-host run" (console mode), its output to log_path.
  wait_for_log(path, text, timeout=30, start=0) -> offset after the line, or None
  capture_stopped(text), wait_capture_stopped(path, timeout=30, start=0) -> bool
      Whether a host's log (text, or the file at path from byte offset start, waited for) shows
      its shared capture stopped and the stop done; until it is done a launch gets 503.
  host_device(http_url, access_token, log_path, timeout=30, device_id=None, proc=None) -> device
      The relay's record ({"id", "access_id", ...}) of the host whose log is at log_path (its
      "Device registered with server" line), or of device_id when given, once online; access_id
      is the connection code a viewer types.
  Viewer(relay_url, code, headless=True, display=None)
      Signs in to the relay as a viewer, finds the host by its connection code, runs
      relay_viewer.py (DirectConnectRequest, answers offers) and Chromium on its page.
      extra_script: a JavaScript file added to the page (it may call the page's send()).
      stat(key), channels(), ice_state(), frame() -> bytes (64x36 grey), screenshot(path), leave(),
      close().
      stat keys, from the page every 300 ms: video (frames decoded), width, height, audio (bytes),
      audio_packets, audio_rms (the heard level through Web Audio, 0..1), audio_level (Chromium's
      own, 0 without a sound card).
  stop(proc, timeout=10)
  check(cond, what), wait(pred, timeout, step), failures
      The end-to-end tests' check lines ("ok:" / "FAIL:"; failures collects the failed ones) and
      a poll until pred() is true or the time is up (its last value).
  log_text(path, start=0) -> the log from start, colours removed
  finish(procs, viewers, log, tmp) -> exit code
      A test's end: closes the viewers and stops the processes; on failures prints the viewers'
      lines and the host's log; removes tmp (ROAD_KEEP=1 keeps it); prints the failure count.
  frame_difference(a, b) -> mean absolute difference of two Viewer.frame() pictures
  region_mean(grey, x0, y0, x1, y1) -> mean of a Viewer.frame() picture over cells [x0, x1) x [y0, y1)
  white_window(display, w, h, x, y, title) -> (proc, window id or None)
      An all-white xmessage window of w x h at (x, y), found with xdotool.
  start_reference_host(relay_url, display, log_path, args=()) -> (proc, connection code)
      The plain GStreamer sender of bench/glass (reference_host.py with args) registered at the
      relay; its other lines go to log_path.
  ControlPort.wait(host_proc, timeout=20) -> ControlPort
      A client of the host's control port (127.0.0.1:27183): ask(command) sends one frame
      (little-endian u32 length, JSON) and returns the decoded reply; a unit command is its bare
      name ("Ping"), others {"Name": {...}}. close(). A port held by another user than root or
      this one gets nothing: socket_owner.ForeignListener says whose it is (socket_owner.py: who
      holds a loopback TCP socket, for every client and local server here).
  split_candidates(sdp) -> (sdp, [[mid, index, text], ...])
      An SDP without its candidate lines, and those candidates (a missing mid is the m-line's index).
  Runner(client_exe, tmp, display, relay_url, pulse_env=None, env=None)
      velmora_remote on display signed in at the relay (its own HOME, XDG folders and settings);
      text() its output and log files, wait_for(text, timeout), window() -> (id, x, y) of its
      window, connect(code) types the host's code on the home screen, stop().
  grab_rgb(display, w, h) -> the whole screen as RGB bytes, row by row, or None
  rerun_in_own_netns(argv, flag) -> exit code, or None to run in place
      As root: argv again in a new network namespace with lo up and a veth pair (10.77.0.1 and
      10.77.0.2), flag set in its environment; None when flag is already set, not root, or the
      namespace cannot be made. Keeps velmora-host run's firewall rule and its fixed control port
      off the machine.
  rerun_alone(flag="VELMORA_ROAD_NETNS")
      The calling script with its arguments through rerun_in_own_netns; exits with its status.
  work_folder(prefix) -> a new temporary folder, mode 0755
  road_work(prefix, flag="VELMORA_ROAD_NETNS") -> (tmp, procs, host log path)
      rerun_alone(flag), then a work folder, an empty process list and the host's log path in it.
  start_screen_and_relay(relay_exe, procs, width=1280, height=720, extra=()) -> (display, url, relay)
  start_screen_and_sound(folder, procs, width, height) -> (display, pulse_env)
  start_tls_relay(relay_exe, folder, procs) -> (https url, relay)
      The relay on TLS with a test CA made in folder, which SSL_CERT_FILE then names.
  start_service_host(host_exe, work, display, log_path, procs) -> (host, env, systemctl, record)
      velmora-host run with a recording systemctl, once its control port answers.
  (procs: the list a test stops at its end; each start_* above adds its processes to it.)
  prepare_virtual_display(host_exe, env, program_data)
      "velmora-host vdd-install" and a monitor count of 1, as a headless machine whose one
      monitor is the virtual display.
  firewall_table_present() -> True, False, or None when nft cannot be asked
      Whether the nftables table inet velmora_remote (the host's inbound rule) exists.
  login_session_active() -> whether seat0 has an active login session (file transfer needs one)
  NO_ADDRESS_WARNING
      The start of the host's WARN when it has no address but loopback to offer a viewer.

  ConsoleSession(logind_exe, folder, display, xauthority=None, on_user=None)
      seat0's active session on display from velmora_fake_logind on a private bus: as root an
      unprivileged user of its own (useradd, home under folder, 0700; on_user(name) once made),
      else the caller; xauthority (None: own_xauthority_for(display, folder, that user)) is
      handed to that user and its session leader; env for the host, close() removes it.

  The demo (scripts/run): DEMO_RELAY_PORT (27190) and DEMO_CONTROL_PORT (27283, the host's
  control port, off the app's 27183; a free one when a demo beside holds it); demo_owner() -> (uid, gid) of the user who ran it (sudo's);
  write_private(path, text, owner) (0600, owned by owner); descendants(pid) -> pid and the
  processes under it; viewer_sees(url, code) -> whether a browser viewer decodes video;
  clean_leftovers(state_file) removes and says what a killed demo of that state file (or of a
  folder that is gone) recorded in DEMO_RECORDS; run_in_own_pid_namespace(argv) runs it as the
  first process of a PID namespace (root); remove_user_files(uid, skip) clears a demo user's
  files from the temporary folders. DemoRun(host_exe, relay_exe, state, extra=(), env=None):
  devstack.py run as scripts/run starts it, its lines kept (said, wait_said, mark, reachable,
  stop).

As a program it is what scripts/run, scripts/client and scripts/watch run:
  devstack.py run --host EXE --relay EXE --state FILE [--logind EXE] [--relay-port N]
      relay on TLS (a CA of its own), console session, signed-in host, connection code
  devstack.py client --client EXE --state FILE [--folder DIR]
      velmora_remote at that relay (or VELMORA_SERVER) with its own settings, Always Available off
  devstack.py watch CODE [--relay-url URL | --state FILE] [--screenshot PNG] [--wait S]
"""
import atexit
import json
import math
import os
import pwd
import random
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

import socket_owner

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
PYTHON = "/usr/bin/python3"  # the one with websockets and aiortc


def _spawn(argv, env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL):
    return subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout, stderr=stderr, start_new_session=True)


def stop(proc, timeout=10):
    """SIGTERM to the process's group, SIGKILL after timeout seconds; None is ignored."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()



failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def wait(pred, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def log_text(path, start=0):
    with open(path, "rb") as f:
        f.seek(start)
        return re.sub(r"\x1b\[[0-9;]*m", "", f.read().decode("utf-8", "replace"))


def keep_or_remove(tmp):
    """A test's work folder at its end: kept (and named) with ROAD_KEEP, else removed."""
    if os.environ.get("ROAD_KEEP"):
        print("kept", tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)


def exit_with_failures(main):
    """Runs a road test's main, says how many checks failed and exits 1 when any did."""
    main()
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)


# A page script (a Viewer's extra_script) that runs %s with ch, the main connection's
# input-reliable channel, once it is open. The page's connection() is wrapped before any offer
# comes, so the main connection's channels are seen however late a timer of a busy browser runs.
INPUT_CHANNEL_SCRIPT = """
const pageConnection = connection;
connection = (cid) => {
  const fresh = !pcs[cid || ""];
  const pc = pageConnection(cid);
  if (fresh && !cid) pc.addEventListener("datachannel", (e) => {
    const ch = e.channel;
    if (ch.label !== "input-reliable") return;
    const go = () => { %s };
    if (ch.readyState === "open") go(); else ch.addEventListener("open", go);
  });
  return pc;
};
"""


def input_channel_script(body):
    return INPUT_CHANNEL_SCRIPT % body


def finish(procs, viewers, log, tmp):
    # Called from a test's finally: an exception on its way out is a failure, also where the
    # caller exits with this code from the finally (which would drop the exception).
    raised = sys.exc_info()[1]
    if raised is not None and not isinstance(raised, SystemExit):
        check(False, "the test ran to its end (it raised %s: %s)" % (type(raised).__name__, raised))
    for v in viewers:
        v.close()
        if failures:
            sys.stdout.write("---- viewer ----\n" + "\n".join(
                l[:200] for l in v.lines if not l.startswith("stat ")) + "\n")
    for p in reversed(procs):
        stop(p)
    if failures and os.path.exists(log):
        sys.stdout.write("---- host log ----\n" + log_text(log)[-30000:])
    keep_or_remove(tmp)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0

def split_candidates(sdp):
    """The SDP without its candidate lines, and the candidates as (mid, index, text)."""
    lines, cands, mid, index = [], [], None, -1
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if line.startswith("m="):
            index += 1
            mid = None
        if line.startswith("a=mid:"):
            mid = line[6:]
        if line.startswith("a=candidate:"):
            cands.append([mid, index, line[2:]])
            continue
        if line.startswith("a=end-of-candidates"):
            continue
        lines.append(line)
    for c in cands:
        if c[0] is None:
            c[0] = str(c[1])
    return "\r\n".join(lines), cands


def _read_line(fd, deadline):
    """One line from a raw fd before deadline, or None."""
    buf = b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            continue
        c = os.read(fd, 1)
        if not c:
            return None
        if c == b"\n":
            return buf.decode("utf-8", "replace")
        buf += c
    return None


def wait_line(proc, lines, pred, timeout):
    """Reads proc's stdout line by line (each kept in lines) until one satisfies pred; that line,
    or None at the deadline or the end of the output."""
    deadline = time.monotonic() + timeout
    while True:
        line = _read_line(proc.stdout.fileno(), deadline)
        if line is None:
            return None
        lines.append(line + "\n")
        if pred(line):
            return line


X11_FOLDER = "/tmp/.X11-unix"
DISPLAY_NUMBERS = range(1000, 30000)


def _numbers_named(names, prefix, suffix=""):
    out = set()
    for name in names:
        if name.startswith(prefix) and name.endswith(suffix):
            digits = name[len(prefix):len(name) - len(suffix)]
            if digits.isdigit():
                out.add(int(digits))
    return out


def held_display_numbers():
    """Display numbers some program holds: a lock file, a socket file, or the abstract socket
    @/tmp/.X11-unix/X<N> of this network namespace, which has no file and which any user may bind."""
    held = set()
    for folder, prefix, suffix in (("/tmp", ".X", "-lock"), (X11_FOLDER, "X", "")):
        try:
            held |= _numbers_named(os.listdir(folder), prefix, suffix)
        except FileNotFoundError:
            pass
    with open("/proc/net/unix") as f:
        held |= _numbers_named((line.split()[-1] for line in f.read().splitlines()[1:] if len(line.split()) >= 8),
                               "@%s/X" % X11_FOLDER)
    return held


def free_display_number(rng=None):
    """A display number no server holds (held_display_numbers)."""
    held = held_display_numbers()
    free = [n for n in DISPLAY_NUMBERS if n not in held]
    if not free:
        raise RuntimeError("no free X display number: every one from %d to %d is held (a lock file, a socket file "
                           "or an abstract socket of another program)" % (DISPLAY_NUMBERS[0], DISPLAY_NUMBERS[-1]))
    return (rng or random.Random()).choice(free)


def x_server_pids(number):
    """The pids of the servers that answer on display number's abstract and file sockets (None
    where nothing answers), from the sockets' peer credentials."""
    pids = []
    for address in ("\0%s/X%d" % (X11_FOLDER, number), "%s/X%d" % (X11_FOLDER, number)):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(2)
            s.connect(address)
            pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            pids.append(pid)
        except OSError:
            pids.append(None)
        finally:
            s.close()
    return tuple(pids)


def x_server_is(display, proc):
    """Whether the X server proc answers display as itself: both its sockets are proc's. An
    answer on DISPLAY alone may come from another user's server on the abstract name."""
    return x_server_pids(int(display.split(":", 1)[1].split(".", 1)[0])) == (proc.pid, proc.pid)


def _x_folder_shared():
    """Refuses a /tmp/.X11-unix that is not the system's: its owner could swap our socket file."""
    try:
        st = os.lstat(X11_FOLDER)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode) or st.st_uid not in (0, os.geteuid()) or (
            st.st_mode & 0o002 and not st.st_mode & stat.S_ISVTX):
        raise RuntimeError("%s is not the system's sticky folder of root's (it belongs to uid %d): an X display "
                           "there is not safe to take" % (X11_FOLDER, st.st_uid))


def _xauth_entry(display, cookie=None, family=0xFFFF, address=b""):
    """One MIT-MAGIC-COOKIE-1 entry of cookie (None: a new one) for display, by default valid under
    any host name (a program in another UTS namespace looks cookies up by its own)."""
    number = display.split(":", 1)[1].split(".", 1)[0].encode()
    name, cookie = b"MIT-MAGIC-COOKIE-1", cookie or os.urandom(16)
    return struct.pack(">H", family) + b"".join(struct.pack(">H", len(f)) + f for f in (address, number, name, cookie))


def _write_new(path, data, owner=None):
    """data in a new file at path (0600), not through a link someone left; owner: (uid, gid)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "wb") as f:
        if owner is not None:
            os.fchown(f.fileno(), *owner)
        f.write(data)
    return path


def write_xauthority(path, display):
    """A new X authority file at path (0600): one cookie for display (_xauth_entry)."""
    return _write_new(path, _xauth_entry(display))


# The cookies of the displays start_xvfb starts without auth_folder: {display: entries}, and the
# file of ours alone that holds them (with the cookies XAUTHORITY named before), or None.
_own_displays = {}
_own_xauthority = None


def _add_own_display(display):
    """A new cookie for display, added to our X authority file, which XAUTHORITY names from now on
    for us and what we start: (that file, the server's own with only this cookie, for -auth)."""
    global _own_xauthority
    if _own_xauthority is None:
        before = os.environ.get("XAUTHORITY") or os.path.join(os.environ.get("HOME", "/nonexistent"), ".Xauthority")
        try:
            with open(before, "rb") as f:
                kept = f.read(65536)  # the displays we were given stay reachable
        except OSError:
            kept = b""
        folder = tempfile.mkdtemp(prefix="velmora-x-")  # 0700
        atexit.register(shutil.rmtree, folder, True)
        _own_xauthority = _write_new(os.path.join(folder, "Xauthority"), kept)
    # Also under this host name: python-xlib (the tests' drag and drop) takes no wild entry.
    cookie = os.urandom(16)
    _own_displays[display] = _xauth_entry(display, cookie, 256, socket.gethostname().encode()) + \
        _xauth_entry(display, cookie)
    with open(_own_xauthority, "ab") as f:
        f.write(_own_displays[display])
    os.environ["XAUTHORITY"] = _own_xauthority
    server = os.path.join(os.path.dirname(_own_xauthority), "server" + display)
    if os.path.lexists(server):
        os.unlink(server)
    return _own_xauthority, _write_new(server, _own_displays[display])


def own_xauthority_for(display, folder, owner):
    """A copy in folder of the cookie start_xvfb wrote for display, for another user (a pwd
    entry) to whom we hand that display: its path, or None when the display has no such cookie."""
    if display not in _own_displays:
        return None
    path = os.path.join(folder, "Xauthority-%d" % owner.pw_uid)
    if os.path.lexists(path):
        os.unlink(path)
    return _write_new(path, _own_displays[display], (owner.pw_uid, owner.pw_gid))


def start_xvfb(width=1920, height=1080, auth_folder=None):
    """The server admits only clients with its cookie: that of auth_folder/Xauthority (written
    there, 0600), which XAUTHORITY then names for them; without auth_folder, one in a file in a
    folder of ours alone (removed at exit), which os.environ's XAUTHORITY names from now on
    (own_xauthority_for: a copy for a user we hand the display to)."""
    # An explicit number, which the server locks: -displayfd takes no lock file, so servers in
    # other network namespaces (whose abstract sockets are not seen here) got the same number.
    _x_folder_shared()
    for _ in range(50):
        display = ":%d" % free_display_number()
        env = dict(os.environ, DISPLAY=display)
        if auth_folder:
            env["XAUTHORITY"] = os.path.join(auth_folder, "Xauthority")
            if os.path.exists(env["XAUTHORITY"]):
                os.unlink(env["XAUTHORITY"])
            auth = ["-auth", write_xauthority(env["XAUTHORITY"], display)]
        else:
            env["XAUTHORITY"], server_auth = _add_own_display(display)
            auth = ["-auth", server_auth]
        proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "%dx%dx24" % (width, height),
                                 "-nolisten", "tcp", "-noreset", *auth], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 20
        taken = False
        while time.monotonic() < deadline and proc.poll() is None:
            pids = x_server_pids(int(display[1:]))
            if pids == (proc.pid, proc.pid):
                if subprocess.run(["xdotool", "getdisplaygeometry"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    return display, proc
            elif any(p not in (None, proc.pid) for p in pids):
                taken = True  # another server answers there: the display is not ours
                break
            time.sleep(0.1)
        if proc.poll() is None and not taken:
            stop(proc)
            raise RuntimeError("Xvfb on %s accepts no clients" % display)
        stop(proc)
        # It ended, or another server answers on one of its sockets: another took the number first.
    raise RuntimeError("Xvfb found no free display: on each of 50 numbers another server answered first")


def null_sink_tone(pulse_env, seconds=1.5):
    """(loudest pitch in Hz, RMS 0..1) of what plays into that PulseAudio's null sink."""
    import numpy as np
    env = dict(os.environ, **pulse_env)
    rec = subprocess.Popen(["parec", "-d", "road.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data, want, deadline = b"", int(48000 * 2 * seconds), time.monotonic() + 10
    while len(data) < want and time.monotonic() < deadline:
        chunk = rec.stdout.read1(65536)
        if not chunk:
            break
        data += chunk
    rec.kill()
    rec.wait()
    samples = np.frombuffer(data[:len(data) // 2 * 2], dtype=np.int16).astype(float)
    if len(samples) < 4800:
        return 0.0, 0.0
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    peak = np.argmax(spectrum[1:]) + 1
    return peak * 48000 / len(samples), math.sqrt(float(np.mean(samples ** 2))) / 32768.0


def _reachable_by_others(folder):
    """Whether every folder down to folder lets other users pass through."""
    path = os.path.abspath(folder)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def start_pulse(runtime_dir):
    """The tests' sound server in the demo's form (start_user_pulse): as nobody when we are root,
    cookie authentication, no module loaded after start-up, so no other user's client gets in.
    (env, proc): env's HOME and XDG_RUNTIME_DIR are folders of ours in runtime_dir, PULSE_SERVER
    its socket and PULSE_COOKIE our copy of its cookie, for the host, pactl and parec."""
    import pwd
    os.makedirs(runtime_dir, exist_ok=True)
    home, run = os.path.join(runtime_dir, "pulse-home"), os.path.join(runtime_dir, "pulse-run")
    for path in (home, run):
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
    if user is None or _reachable_by_others(runtime_dir):
        server = os.path.join(runtime_dir, "pulse-server")
    else:
        # The server's own folder must be one it can reach: beside the test's private one.
        server = tempfile.mkdtemp(prefix="velmora-sound-")
        atexit.register(shutil.rmtree, server, True)
    # Its start-up script and our copy of its cookie: in a folder only we write and it may enter.
    own = tempfile.mkdtemp(prefix="velmora-sound-own-")
    os.chmod(own, 0o711)
    atexit.register(shutil.rmtree, own, True)
    env, proc = start_user_pulse(server, os.path.join(server, "home"), user, own_folder=own)
    env.update({"HOME": home, "XDG_RUNTIME_DIR": run})
    return env, proc


def _own_copy(path, folder, name):
    """A 0600 copy in folder (ours) of path, a small regular file in a folder another user owns:
    read without following a link or waiting on a FIFO, so that user cannot point us elsewhere."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise RuntimeError("%s is not a regular file" % path)
        data = os.read(fd, 4096)
    finally:
        os.close(fd)
    copy = os.path.join(folder, name)
    out = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        os.write(out, data)
    finally:
        os.close(out)
    return copy


def _write_for_reader(folder, name, text, reader=None):
    """text in a new file name in folder, a folder of ours (None: a new one), which reader (a pwd
    entry) may read: only we write there, and the file is made new, not through a link someone
    left. Its path."""
    if folder is None:
        folder = tempfile.mkdtemp(prefix="velmora-")
        os.chmod(folder, 0o711)
    path = os.path.join(folder, name)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o640)
    with os.fdopen(fd, "w") as f:
        if reader is not None and reader.pw_uid != os.geteuid():
            os.fchown(f.fileno(), -1, reader.pw_gid)
        f.write(text)
    return path


def start_user_pulse(runtime_dir, home, user=None, own_folder=None):
    """The demo's sound server: PulseAudio as user (a pwd entry; None: this process's user) with
    its socket in runtime_dir/pulse (0700, the user's), cookie authentication (the cookie in
    home/.config/pulse, where the user's own clients look), a null sink "road" as the default
    sink, and no module loaded after that. (env for the host, with PULSE_COOKIE, proc); for
    another user, PULSE_COOKIE names a copy in own_folder, a folder of ours, and its start-up
    script is written there (None: in a new folder of ours), never in that user's folders."""
    folder = os.path.join(runtime_dir, "pulse")
    config = os.path.join(home, ".config", "pulse")
    for path in (runtime_dir, folder, os.path.join(home, ".config"), config):
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
        if user is not None:
            os.chown(path, user.pw_uid, user.pw_gid)
    socket_path, cookie = os.path.join(folder, "native"), os.path.join(config, "cookie")
    script = _write_for_reader(folder if user is None or user.pw_uid == os.geteuid() else own_folder, "demo.pa",
                               "load-module module-native-protocol-unix auth-anonymous=0 auth-cookie-enabled=1 "
                               "auth-cookie=%s socket=%s\n" % (cookie, socket_path) +
                               "load-module module-null-sink sink_name=road rate=48000 channels=2\n"
                               "set-default-sink road\n", user)
    env = {"HOME": home, "XDG_RUNTIME_DIR": runtime_dir, "PULSE_SERVER": "unix:" + socket_path,
           "PULSE_COOKIE": cookie}
    full = dict(os.environ, **env)
    full.pop("DBUS_SESSION_BUS_ADDRESS", None)
    full.pop("DISPLAY", None)
    argv = ["pulseaudio", "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "--use-pid-file=no", "--log-target=stderr", "--disallow-module-loading", "-F", script]
    if user is not None and user.pw_uid != os.geteuid():
        argv = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--init-groups",
                "--inh-caps=-all", "--"] + argv
        full.update({"USER": user.pw_name, "LOGNAME": user.pw_name})
    proc = _spawn(argv, env=full)
    for _ in range(100):
        # The daemon writes the cookie as it starts; the host reads it as root.
        if os.path.exists(cookie) and subprocess.run(["pactl", "info"], env=full, stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL).returncode == 0:
            if user is not None and user.pw_uid != os.geteuid() and own_folder is not None:
                env["PULSE_COOKIE"] = _own_copy(cookie, own_folder, "pulse-cookie")
            return env, proc
        if proc.poll() is not None:
            raise RuntimeError("PulseAudio exited with %s" % proc.returncode)
        time.sleep(0.1)
    stop(proc)
    raise RuntimeError("PulseAudio did not come up")


def play_tone(env, path, hz=1000, seconds=30, amplitude=0.5):
    rate, frames = 48000, int(48000 * seconds)
    data = bytearray()
    for n in range(frames):
        v = int(amplitude * 32767 * math.sin(2 * math.pi * hz * n / rate))
        data += struct.pack("<hh", v, v)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", len(data)))
        f.write(data)
    return _spawn(["paplay", "--latency-msec=20", path], env=dict(os.environ, **env))


def start_relay(relay_exe, port=0, extra=()):
    proc = _spawn([relay_exe, "--listen", "127.0.0.1", "--port", str(port), *extra], stdout=subprocess.PIPE)
    line = _read_line(proc.stdout.fileno(), time.monotonic() + 20)
    prefix = "velmora-relay listening on "
    if not line or not line.startswith(prefix):
        stop(proc)
        raise RuntimeError("the relay did not start: %r" % line)
    return line[len(prefix):].strip(), proc


def test_ca(folder, days=2):
    """A CA of the test's own and a certificate it signed for 127.0.0.1 and localhost, made with
    openssl in folder: (ca_file, cert_file, key_file). Point SSL_CERT_FILE at ca_file for the
    programs that are to trust it (OpenSSL's default paths)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr"), os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", ca_key, "-out", ca, "-days", str(days), "-subj", "/CN=velmora test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=localhost"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                    "-days", str(days), "-extfile", ext], **quiet)
    return ca, cert, key


def s_client(port, version=""):
    """The SHA-256 fingerprint (lower-case hex) of the certificate openssl s_client is shown on
    127.0.0.1:port, and the certificate's text."""
    chain = subprocess.run("openssl s_client %s -connect 127.0.0.1:%d </dev/null 2>/dev/null | "
                           "openssl x509 -noout -fingerprint -sha256 -text" % (version, port),
                           shell=True, capture_output=True, text=True).stdout
    m = re.search(r"Fingerprint=([0-9A-F:]+)", chain)
    return (m.group(1).replace(":", "").lower() if m else None), chain


def _request(url, body=None, token=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="POST" if body is not None else "GET")
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return json.loads(res.read().decode())


def sign_in_device(http_url, device_name, installation_id=None):
    return _request(http_url + "/api/auth/device",
                    {"installation_id": installation_id or "inst-" + uuid.uuid4().hex, "device_name": device_name})


def store_always_on(program_data, signaling_url, tokens, device_name):
    folder = os.path.join(program_data, "VelmoraRemote")
    os.makedirs(folder, mode=0o755, exist_ok=True)
    path = os.path.join(folder, "always_on_state.json")
    record = {"signaling_url": signaling_url, "access_token": tokens["access_token"],
              "refresh_token": tokens["refresh_token"], "device_name": device_name}
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(record, indent=2, ensure_ascii=False))
    os.replace(tmp, path)
    return path


def recording_systemctl(folder):
    """A systemctl stand-in for VELMORA_SYSTEMCTL that appends each call's arguments to a file:
    (the program, the file it writes)."""
    record = os.path.join(folder, "systemctl.calls")
    program = os.path.join(folder, "systemctl")
    with open(program, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % record)
    os.chmod(program, 0o755)
    return program, record


def host_env(program_data, runtime_dir, display, pulse_env, base=None):
    env = dict(os.environ if base is None else base)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    run = os.path.join(runtime_dir, "velmora-run")
    tmp = os.path.join(runtime_dir, "tmp")
    os.makedirs(tmp, exist_ok=True)
    # The worker's marker and socket folder, private as the service would make it.
    os.makedirs(run, mode=0o700, exist_ok=True)
    os.chmod(run, 0o700)
    # The host's temporary folder, as the system's is: the console user stages uploads there.
    os.chmod(tmp, 0o1777)
    os.makedirs(program_data, exist_ok=True)
    env.update(pulse_env)
    env.update({"ProgramData": program_data, "VELMORA_RUNTIME_DIR": run, "TEMP": tmp, "DISPLAY": display})
    return env


def signed_in_host_env(host_exe, http_url, work, display, pulse_env, device_name):
    program_data = os.path.join(work, "programdata")
    tokens = sign_in_device(http_url, device_name)
    store_always_on(program_data, http_url, tokens, device_name)
    env = host_env(program_data, work, display, pulse_env)
    prepare_virtual_display(host_exe, env, program_data)
    return env, tokens, program_data


# velmora-host's exit status when it wants the service manager to start it again.
HOST_EXIT_RELAUNCH = 75


COLOUR_CODES = re.compile(rb"\x1b\[[0-9;]*m")


def _copy_plain(fd, path):
    """The lines read from fd appended to path without their colour codes, until its end."""
    with os.fdopen(fd, "rb") as source, open(path, "ab", buffering=0) as log:
        for line in source:
            log.write(COLOUR_CODES.sub(b"", line))


def start_host(host_exe, env, log_path, hostname=None, plain=False):
    """velmora-host run; with hostname (root) in a UTS namespace of its own under that host name,
    so that it registers as another machine than the programs beside it. plain: its console's
    colour codes are left out of the log file (a person reads that one)."""
    argv = [host_exe, "run"]
    if hostname:
        argv = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname] + argv
    if plain:
        read_end, write_end = os.pipe()
        try:
            host = _spawn(argv, env=env, stdout=write_end, stderr=subprocess.STDOUT)
        except OSError:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        threading.Thread(target=_copy_plain, args=(read_end, log_path), daemon=True).start()
        return host
    log = open(log_path, "ab")
    try:
        return _spawn(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    finally:
        log.close()


def wild_xauthority(env, display, path):
    """A copy of the X authority that env names for display, its cookies valid under any host
    name (a program in another UTS namespace looks them up by its own); path, or None."""
    source = env.get("XAUTHORITY") or os.path.join(env.get("HOME", ""), ".Xauthority")
    if not os.path.exists(source) or not shutil.which("xauth"):
        return None
    listed = subprocess.run(["xauth", "-f", source, "nlist", display], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL).stdout.decode()
    if not listed.strip():
        return None
    wild = "".join("ffff" + line[4:] + "\n" for line in listed.splitlines() if len(line) > 4)
    open(path, "w").close()
    os.chmod(path, 0o600)
    r = subprocess.run(["xauth", "-f", path, "nmerge", "-"], input=wild.encode(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return path if r.returncode == 0 else None


def start_signed_in_host(host_exe, relay_url, work, display, name, log_path, timeout=30):
    """A PulseAudio of its own and velmora-host run restoring hosting from the always-on record
    of a device signed in as name: (host, pulse, connection code) once it is online at the relay;
    RuntimeError (both stopped) when it does not come online."""
    pulse_env, pulse = start_pulse(work)
    tokens = sign_in_device(relay_url, name)
    program_data = os.path.join(work, "programdata")
    store_always_on(program_data, relay_url, tokens, name)
    host = start_host(host_exe, host_env(program_data, work, display, pulse_env), log_path)
    try:
        device = host_device(relay_url, tokens["access_token"], log_path, timeout)
    except RuntimeError:
        stop(host)
        stop(pulse)
        raise
    return host, pulse, device["access_id"]


def wait_for_log(path, text, timeout=30, start=0):
    """Waits for a line holding text at or after byte offset start; the offset after it, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                f.seek(start)
                data = f.read()
        except OSError:
            data = b""
        i = data.find(text.encode())
        if i >= 0:
            nl = data.find(b"\n", i)
            return start + (len(data) if nl < 0 else nl + 1)
        time.sleep(0.2)
    return None


# A stop of the host's shared capture, in the order the host logs it: begun, the capture session
# ended, and the "Input sender cleared" that follows publishing the capture stopped. Until that
# last line the host answers a GameStream launch with 503 "Capture is temporarily unavailable;
# retry shortly", which a client reports as "Failed to launch stream"; on a loaded machine the
# stop takes seconds.
CAPTURE_STOP = ("Last WebRTC/GameStream consumer left", "Streaming stopped after", "Input sender cleared")


def capture_stopped(text):
    at = 0
    for line in CAPTURE_STOP:
        at = text.find(line, at)
        if at < 0:
            return False
        at += len(line)
    return True


def wait_capture_stopped(path, timeout=30, start=0):
    return wait(lambda: capture_stopped(log_text(path, start)), timeout)


def start_gamestream(port, server_name):
    """StartGameStream on a host's control port: (certificate print, HTTPS port), or None."""
    started = port.ask({"StartGameStream": {"server_name": server_name}})
    if not check("GameStreamStarted" in started, "StartGameStream starts the host: %s" % started):
        return None
    return started["GameStreamStarted"]["certificate_sha256"], started["GameStreamStarted"]["port"]


def host_device(http_url, access_token, log_path, timeout=30, device_id=None, proc=None):
    """The relay's record of the host whose log is at log_path (or of device_id), once it is online there;
    RuntimeError at once when proc (the host's process, when given) has ended."""
    deadline = time.monotonic() + timeout
    marker = "Device registered with server: client="
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the host ended (%s) before it came online at the relay; see %s" %
                               (_exit_text(proc.returncode), log_path))
        if device_id is None:
            try:
                with open(log_path, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
            except OSError:
                text = ""
            i = text.rfind(marker)
            if i >= 0:
                tail = text[i:].split("\n", 1)[0]
                if ", device=" in tail:
                    device_id = _plain(tail.split(", device=", 1)[1])
        if device_id is not None:
            for d in _request(http_url + "/api/devices", token=access_token):
                if d.get("id") == device_id and d.get("is_online"):
                    return d
        time.sleep(0.3)
    raise RuntimeError("the host did not come online at the relay (device %s); see %s" % (device_id, log_path))


def _plain(text):
    """text without terminal colour sequences and surrounding white space."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\x1b":
            j = i + 1
            while j < len(text) and not text[j].isalpha():
                j += 1
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out).strip()


class Viewer:
    """Chromium watching the host with the given connection code through the relay."""

    def __init__(self, relay_url, code, headless=True, display=None, profile_dir=None, name="viewer",
                 extra_script=None, browser_args=()):
        tokens = sign_in_device(relay_url, name)
        device = _request(relay_url + "/api/devices/access/" + code, token=tokens["access_token"])
        ws_url = relay_url.replace("http://", "ws://", 1).replace("https://", "wss://", 1)
        self.lines = []
        self.stats = {}
        self.first_seen = {}  # first word of a line -> when it first came (monotonic s)
        self._cond = threading.Condition()
        self.helper = _spawn([PYTHON, os.path.join(HERE, "relay_viewer.py"), "chromium",
                              ws_url + "/ws?token=" + tokens["access_token"], device["id"]],
                             env=dict(os.environ, VELMORA_VIEWER_SCRIPT=extra_script) if extra_script else None,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.browser = None
        page = self.wait_for("page ", 20)
        if page is None:
            self.close()
            raise RuntimeError("the viewer helper served no page")
        self.profile = profile_dir or os.path.join("/tmp", "velmora-viewer-" + uuid.uuid4().hex)
        argv = [CHROMIUM, "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium refuses root with its sandbox; anyone else keeps it
        argv += list(browser_args)
        env = dict(os.environ)
        port, token = page[5:].split()
        url = "http://127.0.0.1:%s/?t=%s" % (port, token)
        if headless:
            argv.insert(1, "--headless=new")
            argv.append(url)
        else:
            env["DISPLAY"] = display or env.get("DISPLAY", "")
            # A window one looks at and listens to.
            argv.append("--app=%s&listen=1" % url)
        self.browser = _spawn(argv, env=env)

    def _read(self):
        for raw in self.helper.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self.first_seen.setdefault(line.split(" ", 1)[0], time.monotonic())
                if line.startswith("stat "):
                    for tok in line[5:].split():
                        k, _, v = tok.partition("=")
                        try:
                            self.stats[k] = float(v)
                        except ValueError:
                            pass
                self._cond.notify_all()
        with self._cond:
            self.lines.append("exit")
            self._cond.notify_all()

    def wait_for(self, prefix, timeout, after=0):
        """The first line at index >= after starting with prefix, or None after timeout s."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[after:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def wait_until(self, pred, timeout):
        """Waits for pred(self) to be true; its last value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not pred(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.5))
            return True

    def since_request(self, word):
        """Seconds from the viewer's connection request to the first line starting with word."""
        with self._cond:
            if "asked" not in self.first_seen or word not in self.first_seen:
                return None
            return self.first_seen[word] - self.first_seen["asked"]

    def stat(self, key):
        with self._cond:
            return self.stats.get(key, 0)

    def ice_state(self, cid="main"):
        """The last ICE connection state the page reported for that connection ("new" before any)."""
        with self._cond:
            for l in reversed(self.lines):
                parts = l.split()
                if len(parts) == 3 and parts[0] == "ice" and parts[1] == cid:
                    return parts[2]
        return "new"

    def channels(self):
        """Labels of the data channels the page opened."""
        with self._cond:
            return [l.split()[1] for l in self.lines if l.startswith("channel ")]

    def _ask(self, command, prefix, timeout):
        with self._cond:
            mark = len(self.lines)
        self.helper.stdin.write((command + "\n").encode())
        self.helper.stdin.flush()
        return self.wait_for(prefix, timeout, mark)

    def frame(self, timeout=10):
        """The decoded picture as 64x36 grey bytes (row by row); None when nothing is decoded."""
        line = self._ask("frame", "frame ", timeout)
        if line is None:
            return None
        parts = line.split()
        if len(parts) < 4 or parts[1] == "0":
            return None
        return bytes.fromhex(parts[3])

    def screenshot(self, path, timeout=20):
        """Writes the decoded picture to path as PNG; path, or None when there is none yet."""
        line = self._ask("shot " + os.path.abspath(path), "shot ", timeout)
        return None if line is None else line[5:]

    def leave(self, timeout=10):
        """Closes the page's connections and the relay socket, as a viewer closing its window."""
        try:
            self._ask("leave", "left", timeout)
        except (BrokenPipeError, OSError):
            pass
        try:
            self.helper.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        self.close()

    def close(self):
        stop(self.browser)
        stop(self.helper)
        if getattr(self, "profile", None) and self.profile.startswith("/tmp/velmora-viewer-"):
            shutil.rmtree(self.profile, ignore_errors=True)

    def dump(self):
        with self._cond:
            return "\n".join(l[:200] for l in self.lines)


class Runner:
    """The client program velmora_remote on its own display, signed in at the relay."""

    def __init__(self, client_exe, tmp, display, relay_url, pulse_env=None, env=None, args=(), settings=None):
        cenv = dict(os.environ)
        cenv.pop("DBUS_SESSION_BUS_ADDRESS", None)
        cenv.pop("ProgramData", None)
        cenv.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "HOME": os.path.join(tmp, "home"),
                     "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "XDG_STATE_HOME": os.path.join(tmp, "state"),
                     "XDG_RUNTIME_DIR": os.path.join(tmp, "client-run")})
        os.makedirs(cenv["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        cenv.update({k: v for k, v in (pulse_env or {}).items() if k in ("PULSE_SERVER", "PULSE_COOKIE")})
        cenv.update(env or {})
        folder = os.path.join(tmp, "config", "VelmoraRemote")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.ini"), "w") as f:
            # Always-on stays off: it would take over the host service the test drives.
            f.write("[General]\nserverUrl=%s\nalwaysOnEnabled=false\n" % relay_url)
            f.write("".join("%s=%s\n" % kv for kv in (settings or {}).items()))
        self._start([client_exe, *args], cenv, os.path.join(cenv["XDG_STATE_HOME"], "VelmoraRemote", "logs"),
                    os.path.join(tmp, "client.out"))

    @classmethod
    def command(cls, argv, env, logs, out_path):
        """A runner started by another program (scripts/client): argv with env, its log folder
        logs, its output to out_path."""
        self = cls.__new__(cls)
        self._start(argv, env, logs, out_path)
        return self

    def _start(self, argv, env, logs, out_path):
        self.env, self.logs, self.out_path = env, logs, out_path
        with open(out_path, "wb") as out:
            self.proc = _spawn(argv, env=env, stdout=out, stderr=subprocess.STDOUT)

    def text(self):
        import glob
        logs = sorted(glob.glob(os.path.join(self.logs, "*-client.log")))
        return "".join(log_text(p) for p in [self.out_path] + logs)

    def wait_for(self, text, timeout=30):
        return wait(lambda: text in self.text(), timeout)

    def x(self, *argv):
        r = subprocess.run(list(argv), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.stdout.decode("utf-8", "replace").strip() if r.returncode == 0 else None

    def window(self, timeout=10):
        """(window id, x, y) of the shown window, or None."""
        wid = wait(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Velmora Remote$"), timeout)
        if not wid:
            return None
        wid = wid.split()[0]
        m = re.search(r"Position: (\d+),(\d+)", self.x("xdotool", "getwindowgeometry", wid) or "")
        return (wid, int(m.group(1)), int(m.group(2))) if m else (wid, 0, 0)

    def click(self, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", str(button)], env=self.env, check=True)

    def connect(self, code):
        """The home screen's "Connect to a peer ID": the code typed, then Enter."""
        _, ox, oy = self.window()
        self.click(ox + 640, oy + 420)
        subprocess.run(["xdotool", "type", "--delay", "40", code], env=self.env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)

    def stop(self):
        stop(self.proc)


def grab_rgb(display, w, h):
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                        display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout if len(r.stdout) == w * h * 3 else None


def start_reference_host(relay_url, display, log_path, args=()):
    reference = os.path.join(HERE, "..", "..", "bench", "glass", "reference_host.py")
    with open(log_path, "w") as log:
        p = subprocess.Popen([PYTHON, reference, relay_url, display] + list(args), stdout=subprocess.PIPE,
                             stderr=log, text=True, start_new_session=True)
    deadline = time.monotonic() + 20
    line = _read_line(p.stdout.fileno(), deadline)
    while line and not line.startswith("registered "):
        line = _read_line(p.stdout.fileno(), deadline)
    if not line or not line.startswith("registered "):
        stop(p)
        raise RuntimeError("the reference sender did not register at the relay: %r" % line)

    def copy(fd=p.stdout.fileno()):
        with open(log_path, "ab") as f:
            for chunk in iter(lambda: os.read(fd, 4096), b""):
                f.write(chunk)
                f.flush()
    threading.Thread(target=copy, daemon=True).start()
    return p, line.split()[2]


def region_mean(grey, x0, y0, x1, y1):
    cells = [grey[y * 64 + x] for y in range(y0, y1) for x in range(x0, x1)]
    return sum(cells) / len(cells)


def white_window(display, w, h, x, y, title):
    xenv = dict(os.environ, DISPLAY=display)
    proc = subprocess.Popen(["xmessage", "-bg", "white", "-fg", "white", "-geometry", "%dx%d+%d+%d" % (w, h, x, y), title],
                            env=xenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    found = wait(lambda: subprocess.run(["xdotool", "search", "--class", "Xmessage"], env=xenv, capture_output=True,
                                        text=True).stdout.split(), 10)
    return proc, (found[0] if found else None)


def frame_difference(a, b):
    """Mean absolute difference of two grey pictures of the same size (0..255)."""
    if not a or not b or len(a) != len(b):
        return 255.0
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


class ControlPort:
    """The host's control port on 127.0.0.1:27183: strict request/reply, one frame each way."""

    PORT = 27183

    def __init__(self, sock):
        self.sock = sock

    @classmethod
    def wait(cls, host_proc=None, timeout=20, reply_timeout=30, port=None):
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port or cls.PORT))
            except OSError:
                s.close()
            else:
                cls._expect_host(s, port or cls.PORT)
                s.settimeout(reply_timeout)
                return cls(s)
            if (host_proc is not None and host_proc.poll() is not None) or time.monotonic() > deadline:
                raise RuntimeError("the host's control port did not answer")
            time.sleep(0.2)

    @staticmethod
    def _expect_host(sock, port):
        """The host runs as root or as this user: a port another user took first hears nothing
        (ForeignListener)."""
        try:
            socket_owner.expect_owner(sock, (0, os.geteuid()), "the host's control port 127.0.0.1:%d" % port)
        except socket_owner.ForeignListener:
            sock.close()
            raise

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the control port closed the connection")
            data += chunk
        return data

    def ask(self, command):
        body = json.dumps(command).encode()
        self.sock.sendall(struct.pack("<I", len(body)) + body)
        (n,) = struct.unpack("<I", self._exact(4))
        return json.loads(self._exact(n).decode())

    def close(self):
        self.sock.close()


NETNS_SETUP = ("ip link set lo up && ip link add road0 type veth peer name road1 && "
               "ip addr add 10.77.0.1/24 dev road0 && ip addr add 10.77.0.2/24 dev road1 && "
               "ip link set road0 up && ip link set road1 up")


def rerun_in_own_netns(argv, flag):
    if os.environ.get(flag) or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    probe = subprocess.run(["unshare", "-n", "sh", "-c", NETNS_SETUP], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        _say("note: no network namespace with a veth pair here; running in place")
        return None
    env = dict(os.environ, **{flag: "1"})
    return subprocess.run(["unshare", "-n", "sh", "-c", NETNS_SETUP + ' && exec "$0" "$@"'] + list(argv),
                          env=env).returncode


def rerun_alone(flag="VELMORA_ROAD_NETNS"):
    """The calling script run again with its arguments by rerun_in_own_netns; exits with that
    run's status, or returns where this run is the one that goes on."""
    rc = rerun_in_own_netns([sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], flag)
    if rc is not None:
        sys.exit(rc)


def work_folder(prefix):
    """A new temporary folder that the programs a test starts as other users can read."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    return tmp


def road_work(prefix, flag="VELMORA_ROAD_NETNS"):
    """A road test's start: rerun_alone(flag), then its work folder (work_folder(prefix)), the list
    of the processes it starts and the host's log path in that folder: (tmp, procs, log)."""
    rerun_alone(flag)
    tmp = work_folder(prefix)
    return tmp, [], os.path.join(tmp, "host.log")


def start_screen_and_relay(relay_exe, procs, width=1280, height=720, extra=()):
    """An Xvfb screen and the relay (extra: its further arguments), both kept in procs:
    (display, relay url, relay proc)."""
    display, xvfb = start_xvfb(width, height)
    procs.append(xvfb)
    url, relay = start_relay(relay_exe, extra=extra)
    procs.append(relay)
    return display, url, relay


def start_screen_and_sound(folder, procs, width, height):
    """An Xvfb screen and a sound server (start_pulse(folder)), both kept in procs:
    (display, the sound server's env)."""
    display, xvfb = start_xvfb(width, height)
    procs.append(xvfb)
    pulse_env, pulse = start_pulse(folder)
    procs.append(pulse)
    return display, pulse_env


def start_tls_relay(relay_exe, folder, procs):
    """The relay on TLS with a certificate of test_ca(folder), kept in procs; SSL_CERT_FILE names
    that CA from now on, for this process and what it starts: (https url, relay proc)."""
    ca, cert, key = test_ca(folder)
    os.environ["SSL_CERT_FILE"] = ca
    url, relay = start_relay(relay_exe, extra=("--cert", cert, "--key", key))
    procs.append(relay)
    check(url.startswith("https://"), "the relay serves TLS: %s" % url)
    return url, relay


def start_service_host(host_exe, work, display, log_path, procs):
    """velmora-host run as the service's worker would be, its systemctl a recording one
    (VELMORA_SYSTEMCTL), kept in procs, once its control port answers:
    (host, its env, the systemctl program, the file of its calls)."""
    systemctl, record = recording_systemctl(work)
    env = host_env(os.path.join(work, "programdata"), work, display, {})
    env["VELMORA_SYSTEMCTL"] = systemctl
    host = start_host(host_exe, env, log_path)
    procs.append(host)
    ControlPort.wait(host).close()
    return host, env, systemctl, record


def prepare_virtual_display(host_exe, env, program_data):
    subprocess.run([host_exe, "vdd-install"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    settings = os.path.join(program_data, "VirtualDisplayDriver", "vdd_settings.xml")
    text = open(settings).read()
    open(settings, "w").write(re.sub(r"<count>\d+</count>", "<count>1</count>", text))


FIREWALL_TABLE = ("inet", "velmora_remote")
NO_ADDRESS_WARNING = "No network address to offer viewer"


def firewall_table_present():
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/nft"):
        return None
    r = subprocess.run(["/usr/sbin/nft", "list", "table", *FIREWALL_TABLE], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0


def remove_firewall_table():
    return subprocess.run(["/usr/sbin/nft", "delete", "table", *FIREWALL_TABLE], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def login_session_active():
    """Whether seat0 has an active session, as the host asks logind: on the system bus
    (DBUS_SYSTEM_BUS_ADDRESS when set), whether or not systemd runs this machine."""
    dbus_send = shutil.which("dbus-send")
    if not dbus_send:
        return False
    try:
        r = subprocess.run([dbus_send, "--system", "--print-reply", "--reply-timeout=5000",
                            "--dest=org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                            "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.login1.Seat",
                            "string:ActiveSession"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
    except subprocess.TimeoutExpired:
        return False
    # The reply's first string is the session's id: "" when none is active.
    session = re.search(rb'string "([^"]*)"', r.stdout)
    return r.returncode == 0 and session is not None and session.group(1) != b""


class ConsoleSession:
    """seat0's active session on display, as the tests' logind (velmora_fake_logind) on a private
    bus tells it: as root a user of its own, made with useradd, unprivileged, its home under
    folder (with a Desktop and a file to fetch); otherwise the caller. env holds the host's
    DBUS_SYSTEM_BUS_ADDRESS; close() stops the bus and removes the user. RuntimeError when it
    cannot be made (nothing left behind)."""

    def __init__(self, logind_exe, folder, display, xauthority=None, on_user=None):
        import pwd
        self.procs, self.name, self.made_user = [], None, False
        try:
            if os.geteuid() == 0:
                self.name = "velmora-demo-" + uuid.uuid4().hex[:6]
                home = os.path.join(folder, "home")
                r = subprocess.run(["useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", self.name],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if r.returncode != 0:
                    raise RuntimeError("useradd failed: %s" % r.stderr.decode("utf-8", "replace").strip())
                self.made_user = True
                if on_user:
                    on_user(self.name)
                pw = pwd.getpwnam(self.name)
                desktop = os.path.join(home, "Desktop")
                # Private: what viewers upload there is the user's alone.
                os.makedirs(home, mode=0o700)
                os.chmod(home, 0o700)
                os.makedirs(desktop, mode=0o755)
                sample = os.path.join(desktop, "velmora-demo.txt")
                with open(sample, "w") as f:
                    f.write("A file on the demo host's Desktop, to download.\n")
                for path in (home, desktop, sample):
                    os.chown(path, pw.pw_uid, pw.pw_gid)
            else:
                pw = pwd.getpwuid(os.getuid())
                self.name = pw.pw_name
            self.uid, self.home, self.pw = pw.pw_uid, pw.pw_dir, pw
            runtime = os.path.join(folder, "runtime-%d" % pw.pw_uid)
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            os.chown(runtime, pw.pw_uid, pw.pw_gid)
            self.runtime = runtime
            leader_env = {"DISPLAY": display}
            if not xauthority:
                xauthority = own_xauthority_for(display, folder, pw)
            if xauthority:
                # The host takes the session's X authority from its leader, owned by its user.
                os.chown(xauthority, pw.pw_uid, pw.pw_gid)
                leader_env["XAUTHORITY"] = xauthority
            bus = _spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                          "--address=unix:path=" + os.path.join(folder, "system-bus")], stdout=subprocess.PIPE)
            self.procs.append(bus)
            address = _read_line(bus.stdout.fileno(), time.monotonic() + 10)
            if not address:
                raise RuntimeError("dbus-daemon gave no address")
            leader = _spawn(["sleep", "infinity"], env=leader_env)
            self.procs.append(leader)
            logind = _spawn([logind_exe, address.strip(), str(pw.pw_uid), display, str(proc_pid(leader.pid)),
                             os.path.join(folder, "runtime-")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.procs.append(logind)
            if (_read_line(logind.stdout.fileno(), time.monotonic() + 10) or "").strip() != "ready":
                raise RuntimeError("the stand-in logind did not start")
            self.env = {"DBUS_SYSTEM_BUS_ADDRESS": address.strip()}
        except (OSError, RuntimeError, KeyError) as e:
            self.close()
            raise RuntimeError(str(e))

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []
        if self.made_user:
            subprocess.run(["userdel", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.made_user = False


def _say(text):
    """A line for the person at the terminal. Its reader may be gone (a tee ended by the same
    Ctrl-C): then the lines go nowhere, and the clean-up that says them goes on."""
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except (OSError, ValueError):
        # What is still buffered for the closed pipe would fail again at every line and at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        sys.stdout = open(os.devnull, "w")


# The demo host's control port: not 27183, where an app on this machine looks for its own host
# service (it would adopt the demo's host, and its Always Available switch would stop it).
DEMO_CONTROL_PORT = 27283
# The demo's relay: the same port at every start, so that an app left open finds it again.
DEMO_RELAY_PORT = 27190
# What each running demo made, one locked record each (root only): the next scripts/run removes
# what a killed one left.
DEMO_RECORDS = "/run/velmora-demo"
DEMO_PIDNS_FLAG = "VELMORA_DEMO_PIDNS"
# Where a demo user can write outside its home: the world-writable temporary folders.
TEMP_PLACES = ("/tmp", "/var/tmp", "/dev/shm")
PR_SET_PDEATHSIG = 1


def _start_demo_hosting(host, url, tokens, device_name, control_port=DEMO_CONTROL_PORT):
    """What the demo machine's app does on the host's control port: StartGameStream, then
    StartAlwaysOn, which stores the always-on record and registers once, with the GameStream
    advertisement when GameStream runs. (the line to print about GameStream, or None when the
    control port did not answer)."""
    try:
        port = ControlPort.wait(host, timeout=20, port=control_port)
    except socket_owner.ForeignListener as e:
        _say("scripts/run: %s" % e)
        return None
    except RuntimeError:
        return None
    try:
        started = port.ask({"StartGameStream": {"server_name": device_name}})
        if "GameStreamStarted" in started:
            line = "GameStream: on (port %d); the app takes that route first" % started["GameStreamStarted"]["port"]
        else:
            line = "GameStream: off (%s)" % started.get("Error", {}).get("message", started)
        reply = port.ask({"StartAlwaysOn": {"signaling_url": url, "access_token": tokens["access_token"],
                                            "refresh_token": tokens["refresh_token"], "device_name": device_name}})
        if "AlwaysOnStarted" not in reply:
            raise RuntimeError("the host did not start hosting: %s" % reply)
        return line
    finally:
        port.close()


def demo_owner():
    """(uid, gid) of the user who ran the demo: the one sudo names, else this process's."""
    if os.geteuid() == 0 and os.environ.get("SUDO_UID", "").isdigit():
        return int(os.environ["SUDO_UID"]), int(os.environ.get("SUDO_GID", "0") or 0)
    return os.getuid(), os.getgid()


def write_private(path, text, owner):
    """text to path, 0600 and owned by owner (uid, gid), replacing what was there."""
    tmp = path + ".tmp"
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        if os.geteuid() == 0:
            os.fchown(f.fileno(), *owner)
        f.write(text)
    os.replace(tmp, path)


def _die_with_parent(parent):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:  # the parent was gone before the signal was set
        os._exit(1)


class DemoRecord:
    """This demo's record in DEMO_RECORDS, locked while the demo lives: note() adds what it made."""

    def __init__(self):
        import fcntl
        os.makedirs(DEMO_RECORDS, mode=0o700, exist_ok=True)
        os.chmod(DEMO_RECORDS, 0o700)
        self.path = os.path.join(DEMO_RECORDS, uuid.uuid4().hex + ".json")
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        self.data = {}

    def note(self, **what):
        self.data.update(what)
        body = json.dumps(self.data).encode()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, body, 0)

    def close(self):
        os.unlink(self.path)
        os.close(self.fd)


def remove_user_files(uid, skip=None):
    """Removes what uid owns in the temporary folders (not under skip): the paths removed."""
    removed = []
    for place in TEMP_PLACES:
        if not os.path.isdir(place):
            continue
        # Removed by the user itself, not by us: a folder it swaps for a link meanwhile can then
        # only lead to what it could remove anyway. Deepest first (-delete), a folder only once
        # empty: what others put in it stays theirs; printed once removed.
        argv = ["find", place, "-xdev", "-uid", str(uid)]
        if skip:
            argv += ["!", "-path", skip, "!", "-path", os.path.join(skip, "*")]
        argv += ["-delete", "-print0"]
        if uid != os.geteuid():
            try:
                gid = pwd.getpwuid(uid).pw_gid
            except KeyError:
                gid = 65534
            argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--inh-caps=-all", "--"] + argv
        found = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        removed += [p.decode("utf-8", "surrogateescape") for p in found.split(b"\0") if p]
    return removed


def _netns():
    try:
        return os.readlink("/proc/self/ns/net")
    except OSError:
        return None


def _same_netns_host_runs():
    """Whether a velmora-host runs in this network namespace (it keeps its firewall table)."""
    ours = _netns()
    if ours is None:
        return False
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "velmora-host":
                    continue
            if os.readlink("/proc/%s/ns/net" % pid) == ours:
                return True
        except OSError:
            continue
    return False


def _remove_demo_leftovers(data):
    """Removes what a killed demo recorded: a list of what went."""
    import pwd
    gone = []
    user = data.get("user") or ""
    if user.startswith("velmora-demo-"):
        try:
            pw = pwd.getpwnam(user)
            files = remove_user_files(pw.pw_uid, skip=data.get("tmp"))
            r = subprocess.run(["userdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                gone.append("its console user %s" % user +
                            (" (and %d file%s of it)" % (len(files), "" if len(files) == 1 else "s") if files else ""))
        except KeyError:
            pass
    folder = data.get("tmp") or ""
    if folder.startswith(os.path.join(tempfile.gettempdir(), "velmora-run-")) and os.path.isdir(folder):
        shutil.rmtree(folder, ignore_errors=True)
        gone.append("its folder %s" % folder)
    # The table is the network namespace's: only the one the killed demo ran in, with no host left there.
    if data.get("table_added") and data.get("netns") == _netns() and firewall_table_present() and \
            not _same_netns_host_runs():
        if remove_firewall_table():
            gone.append("the firewall table %s %s" % FIREWALL_TABLE)
    state = data.get("state")
    if state and data.get("relay"):
        try:
            with open(state) as f:
                if json.load(f).get("relay") == data["relay"]:
                    os.unlink(state)
                    gone.append("its state file %s" % state)
        except (OSError, ValueError):
            pass
    if data.get("ca") and os.path.exists(data["ca"]):
        os.unlink(data["ca"])
    return gone


def clean_leftovers(state_file):
    """What demos of this state file that were killed left (users, folders, firewall table, state
    file): removed, and said; also those of demos whose state file's folder is gone. Records of
    demos that still run stay locked and are left alone, and so do other checkouts' (their own
    next start cleans up)."""
    import fcntl
    if os.geteuid() != 0 or not os.path.isdir(DEMO_RECORDS):
        return
    for name in sorted(os.listdir(DEMO_RECORDS)):
        path = os.path.join(DEMO_RECORDS, name)
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            try:
                data = json.loads(os.pread(fd, 1 << 16, 0).decode() or "{}")
            except ValueError:
                data = {}
            theirs = data.get("state")
            if theirs and theirs != os.path.abspath(state_file) and os.path.isdir(os.path.dirname(theirs)):
                continue
            gone = _remove_demo_leftovers(data)
            os.unlink(path)
            if gone:
                _say("scripts/run: an earlier demo did not end cleanly (killed); removed what it left: %s" %
                     ", ".join(gone))
        finally:
            os.close(fd)


def run_in_own_pid_namespace(argv):
    """As root: devstack.py argv again as the first process of a PID namespace of its own, so that
    everything the demo starts ends with it, however it ends (a kill -9 of this process included:
    unshare dies with it, and the namespace with unshare's child). Ctrl-C and SIGTERM are passed
    on (and a hang-up). Its exit code, or None where no such namespace can be made.
    The namespace keeps the machine's /proc: the host finds the X authority of a login session
    in the environment of the session's leader, a process outside, by the pid logind gives."""
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "--pid", "--fork", "true"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode != 0:
        return None
    me = os.getpid()
    proc = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", sys.executable,
                             os.path.abspath(__file__), *argv], env=dict(os.environ, **{DEMO_PIDNS_FLAG: "1"}),
                            preexec_fn=lambda: _die_with_parent(me), start_new_session=True)

    def pass_on(*_):
        # unshare itself ignores both (and its child starts with SIGINT ignored): the demo, its
        # one child, takes SIGTERM as Ctrl-C.
        try:
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGTERM)
        except OSError:
            pass
    # A closed terminal too: the demo cleans up as after Ctrl-C.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, pass_on)
    return proc.wait()


def _children_in_proc():
    """This process's children as /proc lists them, whose /proc may be that of the namespace
    around ours (the demo's): (pid in /proc, pid here, name) each."""
    me = os.readlink("/proc/self")
    out = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[1] != me:
                    continue
            with open("/proc/%s/status" % entry) as f:
                nspid = re.search(r"^NSpid:\s*(.*)$", f.read(), re.M)
            name = open("/proc/%s/comm" % entry).read().strip()
        except (OSError, IndexError):
            continue
        # Its pid in each namespace from /proc's down: the last is the one in ours.
        out.append((int(entry), int(nspid.group(1).split()[-1]) if nspid else int(entry), name))
    return out


def proc_pid(child):
    """The pid by which /proc (and a program reading it, as the host reads a session leader's
    environment) names our child of pid child."""
    if os.readlink("/proc/self") == str(os.getpid()):
        return child
    return next((outside for outside, here, _ in _children_in_proc() if here == child), child)


def _end_strays(procs):
    """As the first process of the demo's PID namespace: ends and reaps the processes handed to us
    that we did not start (the helpers of a host that died)."""
    if os.getpid() != 1:
        return []
    known = {p.pid for p in procs}
    ended = []
    for _, pid, name in _children_in_proc():
        if pid in known:
            continue
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            ended.append("%s (%d)" % (name, pid))
        except (OSError, ChildProcessError):
            pass
    return ended


def _free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


def _port_taken(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def demo_ca(folder):
    """The demo's CA and its relay certificate, kept in folder (0700) from one run to the next so
    that an app left open still trusts a restarted relay: (ca, cert, key)."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    st = os.lstat(folder)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        # Its keys are written there as we run: a folder or link someone else made is not ours.
        raise RuntimeError("%s is not a folder of this user's; remove it and start again" % folder)
    os.chmod(folder, 0o700)
    ca, cert, key = (os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))
    if all(os.path.exists(p) for p in (ca, cert, key)) and subprocess.run(
            ["openssl", "x509", "-checkend", "86400", "-noout", "-in", cert], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0:
        return ca, cert, key
    return test_ca(folder, days=90)


def _screen_ended(xvfb):
    """Whether the demo's own Xvfb (None: none) has ended: its display number is free for any
    program then, and nothing of the demo's may connect there again."""
    return xvfb is not None and xvfb.poll() is not None


def _exit_text(code):
    if code is not None and code < 0:
        try:
            return "killed by %s" % signal.Signals(-code).name
        except ValueError:
            return "killed by signal %d" % -code
    return "status %s" % code


# Host log lines that mean hosting stopped, and what they mean to the person at the demo.
HOSTING_STOPPED = ("WebRTC task terminated", "Stopping always-on mode")


def run_local(host_exe, relay_exe, state_file, logind_exe=None, relay_port=DEMO_RELAY_PORT):
    """scripts/run without a server: relay on TLS, sign-in, console session, host, always-on with
    GameStream from the control port; until Ctrl-C or SIGTERM."""
    import pwd

    def interrupted(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if _port_taken(relay_port):
        _say("scripts/run: port %d on 127.0.0.1, the demo's relay's, is taken (another scripts/run, or another "
             "program, listens there): stop that one, or start the demo on another port: "
             "scripts/run --relay-port N" % relay_port)
        return 1
    owner = demo_owner()
    record = DemoRecord() if os.geteuid() == 0 else None
    note = record.note if record else (lambda **_: None)
    tmp = tempfile.mkdtemp(prefix="velmora-run-")
    # The console user's home lies inside: it must be able to pass through. Nothing in it is
    # for other users: each file is private or in a private folder.
    os.chmod(tmp, 0o711)
    state_file = os.path.abspath(state_file)
    note(tmp=tmp, state=state_file)
    procs = []
    url = None
    session = None
    ca_copy = os.path.join(os.path.dirname(state_file), "devstack-ca.pem")
    # The host adds its firewall table; the demo takes away what was not there before it.
    table_before = firewall_table_present()
    note(table_added=table_before is False, netns=_netns())
    try:
        display = os.environ.get("DISPLAY")
        pulse_env = {k: os.environ[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER") if k in os.environ}
        own_display = not display
        xauthority = xvfb = None
        if own_display:
            # No desktop here: a virtual screen of our own, open to those given its cookie.
            display, xvfb = start_xvfb(auth_folder=tmp)
            procs.append(xvfb)
            xauthority = os.path.join(tmp, "Xauthority")
        # The relay speaks TLS with a certificate of the demo's own CA, which the host and the
        # demo's app are told to trust; the system's store is left alone.
        tls = os.path.join(os.path.dirname(state_file), "devstack-tls")
        ca, cert, key = demo_ca(tls)
        with open(ca) as f:
            write_private(ca_copy, f.read(), owner)
        note(ca=ca_copy)
        # Its token key kept beside them too: the app left open stays signed in across a restart.
        # It serves only this user and the one who ran the demo (scripts/client, scripts/watch),
        # and runs as nobody once bound.
        extra = ["--cert", cert, "--key", key, "--secret-file", os.path.join(tls, "relay.secret")]
        if owner[0] != os.getuid():
            extra += ["--peer-uid", str(owner[0])]
        if os.geteuid() == 0:
            extra += ["--user", "nobody"]
        url, relay = start_relay(relay_exe, port=relay_port, extra=extra)
        procs.append(relay)
        note(relay=url)
        # The demo's host is another machine to the demo's app, which takes a device with its
        # own host name for itself.
        device_name = "velmora-demo-host"
        ssl_env = {"SSL_CERT_FILE": ca}
        os.environ.update(ssl_env)  # this program's own requests to the relay
        tokens = sign_in_device(url, device_name)
        program_data = os.path.join(tmp, "programdata")
        env = host_env(program_data, tmp, display, {} if own_display else pulse_env)
        # The host's device identity there would let another user ask for a connection.
        os.chmod(program_data, 0o700)
        env.update(ssl_env)
        # A second demo beside this one (another relay port) must not drive this one's host.
        control_port = DEMO_CONTROL_PORT if not _port_taken(DEMO_CONTROL_PORT) else _free_port()
        env["VELMORA_CONTROL_PORT"] = str(control_port)
        # File transfer runs as the console user: without a login session, one of the demo's own.
        if (own_display or not login_session_active()) and logind_exe and os.path.exists(logind_exe):
            try:
                session = ConsoleSession(logind_exe, tmp, display, xauthority, on_user=lambda name: note(user=name))
                env.update(session.env)
                if session.made_user:
                    # Uploads are staged in the host's temporary folder as the console user:
                    # its alone, not the shared sticky folder it is elsewhere.
                    os.chown(env["TEMP"], session.pw.pw_uid, session.pw.pw_gid)
                    os.chmod(env["TEMP"], 0o700)
            except RuntimeError as e:
                _say("scripts/run: no console session of the demo's own: %s" % e)
        if own_display:
            # The sound server runs as the console user (or nobody), never as root.
            if session is not None:
                user, runtime, home = session.pw, session.runtime, session.home
            else:
                user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
                runtime, home = os.path.join(tmp, "pulse-runtime"), os.path.join(tmp, "pulse-home")
            pulse_env, pulse = start_user_pulse(runtime, home if (session is None or session.made_user)
                                                else os.path.join(tmp, "pulse-home"), user, own_folder=tmp)
            procs.append(pulse)
            env.update({k: pulse_env[k] for k in ("PULSE_SERVER", "PULSE_COOKIE")})
            env["XAUTHORITY"] = xauthority
            procs.append(_spawn(["xmessage", "-geometry", "640x200+640+440", "-center",
                                 "Velmora Remote: this is the host's screen (Xvfb %s)" % display],
                                env=dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)))
            _say("No DISPLAY: the host shows Xvfb %s (its X cookie in %s) with its own PulseAudio" %
                 (display, xauthority))
        # Another machine to the demo's app, which takes a device of its own host name for its
        # own: the host runs under a host name of its own where it may (root), its X cookies
        # copied to hold under that name.
        hostname = None
        # A login session of the machine's own gives its helpers its cookies as its display
        # manager wrote them, under this machine's host name.
        if os.geteuid() == 0 and shutil.which("unshare") and (session is not None or not login_session_active()):
            hostname = device_name
            if not own_display:
                wild = wild_xauthority(os.environ, display, os.path.join(tmp, "Xauthority"))
                if wild:
                    env["XAUTHORITY"] = wild
                elif os.environ.get("XAUTHORITY") or os.path.exists(os.path.expanduser("~/.Xauthority")):
                    hostname = None
        log = os.path.join(tmp, "host.log")
        os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600))
        host = start_host(host_exe, env, log, hostname, plain=True)
        procs.append(host)
        _say("Relay: %s   host log: %s" % (url, log))
        if hostname is None:
            _say("The host shares this machine's host name: the app beside it shows the host's code as its own My ID")
        if session is not None:
            _say("Console session: user %s, home %s%s: files go there" %
                 (session.name, session.home, " (removed at Ctrl-C)" if session.made_user else ""))
        elif not login_session_active():
            _say("No login session on this machine: file transfer needs one, so uploads and downloads are refused")
        gamestream = _start_demo_hosting(host, url, tokens, device_name, control_port)
        if gamestream is None:
            # Another program holds the control port: the host restores hosting from the record
            # a signed-in app stores, without GameStream.
            gamestream = "GameStream: off (the host's control port did not answer)"
            stop(host)
            procs.remove(host)
            store_always_on(program_data, url, tokens, device_name)
            host = start_host(host_exe, env, log, hostname, plain=True)
            procs.append(host)
        device = host_device(url, tokens["access_token"], log, timeout=60, proc=host)
        write_private(state_file, json.dumps({"relay": url, "code": device["access_id"], "log": log, "ca": ca_copy}),
                      owner)
        _say(gamestream)
        _say("Connection code: %s" % device["access_id"])
        _say("Open it in the app: scripts/client    (then type the code; the app has its own settings and "
             "identity, Always Available off)")
        _say("Or watch it in a browser: scripts/watch %s    (Ctrl-C here stops the host and the relay)" %
             device["access_id"])
        restarts = []
        seen = os.path.getsize(log)
        while True:
            while host.poll() is None and relay.poll() is None and not _screen_ended(xvfb):
                time.sleep(0.5)
                seen = _say_hosting_stops(log, seen, control_port)
                _answer_machine_requests(env["VELMORA_RUNTIME_DIR"])
            if relay.poll() is not None:
                _say("The relay exited (%s); stopping" % _exit_text(relay.returncode))
                return 1
            if _screen_ended(xvfb):
                _say("The demo's Xvfb %s ended (%s); stopping: that display may be another program's now" %
                     (display, _exit_text(xvfb.returncode)))
                return 1
            # Its last lines say why, before the folder that holds its log goes.
            tail = "\n  ".join(log_text(log).splitlines()[-15:])
            now = time.monotonic()
            restarts = [t for t in restarts if now - t < 60] + [now]
            if len(restarts) > 5:
                _say("The host ended (%s), the %dth time within a minute; stopping. Its last log lines:\n  %s" %
                     (_exit_text(host.returncode), len(restarts), tail))
                return 1
            if host.returncode == HOST_EXIT_RELAUNCH:
                # What the service manager does for the service: the host asks to be started
                # again when its signaling connection closed.
                _say("The host asked to be started again (status %d); starting it again. Its last log lines:\n  %s" %
                     (host.returncode, tail))
            else:
                # A crash must not take the demo down for good: as the service restarts its worker.
                _say("The host ended (%s); starting it again. Its last log lines:\n  %s" %
                     (_exit_text(host.returncode), tail))
            procs.remove(host)
            strays = _end_strays(procs + (session.procs if session is not None else []))
            if strays:
                _say("Ended what the host left running: %s" % ", ".join(strays))
            host = start_host(host_exe, env, log, hostname, plain=True)
            procs.append(host)
            if _start_demo_hosting(host, url, tokens, device_name, control_port) is None:
                _say("The host's control port did not answer after its restart; stopping")
                return 1
            try:
                device = host_device(url, tokens["access_token"], log, timeout=60, device_id=device["id"], proc=host)
                _say("The host is back: connection code %s" % device["access_id"])
            except RuntimeError as e:
                _say("scripts/run: %s" % e)
            seen = os.path.getsize(log)
    except KeyboardInterrupt:
        _say("Stopping")
        return 0
    except RuntimeError as e:
        _say("scripts/run: %s" % e)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for p in reversed(procs):
            stop(p)
        _end_strays(procs + (session.procs if session is not None else []))
        if session is not None and session.made_user:
            # What viewers wrote as the demo's user outside its home would outlive it as files of
            # a deleted user.
            written = remove_user_files(session.uid, skip=tmp)
            if written:
                _say("Removed what the demo's user wrote outside its home: %s" % ", ".join(written[:5]) +
                     (" and %d more" % (len(written) - 5) if len(written) > 5 else ""))
            session.close()
            try:
                pwd.getpwnam(session.name)
                _say("scripts/run: could not remove the demo's console user %s (userdel %s)" % ((session.name,) * 2))
            except KeyError:
                _say("Removed the demo's console user %s" % session.name)
        elif session is not None:
            session.close()
        if table_before is False and firewall_table_present():
            if remove_firewall_table():
                _say("Removed the firewall table %s %s the host added" % FIREWALL_TABLE)
            else:
                _say("scripts/run: could not remove the firewall table %s %s the host added" % FIREWALL_TABLE)
        try:
            with open(state_file) as f:
                if url is not None and json.load(f).get("relay") == url:
                    os.unlink(state_file)
        except (OSError, ValueError):
            pass
        try:
            os.unlink(ca_copy)
        except OSError:
            pass
        shutil.rmtree(tmp, ignore_errors=True)
        if record is not None:
            record.close()


def descendants(pid):
    """pid and every process under it (by /proc's children lists, of every thread: a child is
    listed under the thread that started it, such as the host's child-starter)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(c) for c in f.read().split() if int(c) not in out and int(c) not in todo]
            except OSError:
                pass
    return out


def proc_stat(pid):
    """(state letter, parent pid) of pid from /proc, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return rest[0], int(rest[1])
    except (OSError, IndexError, ValueError):
        return None


def running(pid):
    """Whether pid runs: neither gone nor a zombie its parent has not reaped."""
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def comm(pid):
    """The program name of pid, empty once it is gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def viewer_sees(url, code, timeout=40):
    """Whether a headless browser viewer decodes video from the host with that code (it leaves after)."""
    try:
        viewer = Viewer(url, code)
    except (OSError, RuntimeError, ValueError) as e:
        print("no viewer: %s" % e)
        return False
    try:
        return viewer.wait_until(lambda v: v.stat("video") > 0, timeout)
    finally:
        viewer.leave(timeout=5)


class DemoRun:
    """devstack.py run as scripts/run starts it (a session of its own), its lines kept: for the
    tests of the demo."""

    @classmethod
    def with_logind(cls, host_exe, relay_exe, state, logind_exe):
        """The demo with the tests' logind as its console session, and a display of its own."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        return cls(host_exe, relay_exe, state, ("--logind", logind_exe), env=env)

    def __init__(self, host_exe, relay_exe, state, extra=(), env=None):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", "--host", host_exe, "--relay",
                                      relay_exe, "--state", state, *extra], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def said(self, prefix, after=0):
        """The first line from index after that starts with prefix, or None."""
        with self.cond:
            return next((l for l in self.lines[after:] if l.startswith(prefix)), None)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_said(self, prefix, timeout, after=0):
        return wait(lambda: self.said(prefix, after), timeout)

    def reachable(self, url, code):
        """Whether a browser viewer sees the demo by code; when the host ended meanwhile (and
        scripts/run started it again), the question is asked once more after it is back."""
        mark = self.mark()
        if viewer_sees(url, code):
            return True
        if self.said("The host ended", mark) and self.wait_said("The host is back", 90, mark):
            print("note: the host ended meanwhile (%s) and is back; a second viewer" % self.said("The host ended", mark))
            return viewer_sees(url, code)
        return False

    def stop(self):
        """Ctrl-C, then its lines."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            stop(self.proc)
        time.sleep(0.2)  # the reader's last lines
        with self.cond:
            print("---- scripts/run ----\n" + "\n".join(self.lines))


# The markers a viewer's Ctrl+Alt+Del and Restart host PC leave in the host's runtime folder, for
# the service to act on: the demo stands in for it, and never restarts the machine it runs on.
MACHINE_REQUESTS = (
    ("sas.request", "A viewer sent Ctrl+Alt+Del: this system has no secure attention sequence, so nothing happens"),
    ("restart.request", "A viewer asked to restart this machine (Restart host PC): the demo never restarts the "
                        "machine it runs on, so it is not restarted (an installed host service would restart it)"),
)


def _answer_machine_requests(folder):
    for name, line in MACHINE_REQUESTS:
        path = os.path.join(folder, name)
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            os.unlink(path)
        except OSError:
            continue
        _say(line)


# The host's line when viewer input cannot reach its display.
INPUT_UNREACHABLE = "Viewer input cannot reach the display"


def _say_hosting_stops(log, seen, control_port=DEMO_CONTROL_PORT):
    """Says each line of the host's log after offset seen that means hosting stopped; the new offset."""
    try:
        with open(log, "rb") as f:
            f.seek(seen)
            data = f.read()
    except OSError:
        return seen
    end = data.rfind(b"\n") + 1
    for line in data[:end].decode("utf-8", "replace").splitlines():
        if any(marker in line for marker in HOSTING_STOPPED):
            # The message without the log line's time, level and target.
            message = re.sub(r"^\S+\s+[A-Z]+\s+\S+:\s*", "", _plain(line))
            _say("The host stopped hosting: %s" % message)
            if "WebRTC task terminated" in line:
                _say("  (viewers cannot reach it by its code until hosting starts again; a program on this machine "
                     "asked it on the demo's control port 127.0.0.1:%d, or its connection to the relay ended)" %
                     control_port)
        elif INPUT_UNREACHABLE in line:
            _say("The host says: %s" % re.sub(r"^\S+\s+[A-Z]+\s+\S+:\s*", "", _plain(line)))
    return seen + end


APP_INSTANCE_PORT = 27184  # the app's single-instance port

PRIVATE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _app_instance_free():
    """One app a user: a second start only brings this user's running one forward, which is not
    signed in at the demo's relay. Another user's program on the port is no app of ours, as the
    app itself judges it: it starts all the same, without its single-instance check."""
    owner = socket_owner.listener_owner(APP_INSTANCE_PORT)
    if owner == os.getuid():
        _say("scripts/client: velmora_remote already runs here (127.0.0.1:%d): close it first, "
             "a second start would only bring that one forward" % APP_INSTANCE_PORT)
        return False
    if owner is not None:
        _say("scripts/client: 127.0.0.1:%d, the app's single-instance port, is held by %s, another user's program: "
             "the app starts without its single-instance check" % (APP_INSTANCE_PORT, socket_owner.holder(owner)))
    return True


def run_client(client_exe, state_file, folder=None):
    """scripts/client: velmora_remote signed in at the demo's relay (or at VELMORA_SERVER), with a
    settings folder, identity and session bus of its own and Always Available off; its exit code."""
    def interrupted(*_):
        raise KeyboardInterrupt()
    state = {}
    try:
        with open(state_file) as f:
            state = json.load(f)
    except (OSError, ValueError):
        pass
    server = os.environ.get("VELMORA_SERVER", "").strip() or state.get("relay")
    if not server:
        _say("scripts/client: no server known: start scripts/run first, or set VELMORA_SERVER=URL")
        return 2
    if not os.environ.get("DISPLAY"):
        _say("scripts/client: the app needs a screen (DISPLAY); scripts/watch CODE gives a picture without one")
        return 2
    if not os.path.exists(client_exe):
        _say("scripts/client: %s is not built: run scripts/run first" % client_exe)
        return 2
    if not _app_instance_free():
        return 1
    signal.signal(signal.SIGTERM, interrupted)
    keep = folder is not None
    folder = folder or tempfile.mkdtemp(prefix="velmora-client-")
    env = dict(os.environ)
    env.pop("ProgramData", None)
    env.update({"VELMORA_SERVER": server, "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                "XDG_STATE_HOME": os.path.join(folder, "state"), "XDG_CACHE_HOME": os.path.join(folder, "cache")})
    if not env.get("XDG_RUNTIME_DIR"):
        env["XDG_RUNTIME_DIR"] = os.path.join(folder, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    if state.get("ca") and server == state.get("relay"):
        env["SSL_CERT_FILE"] = state["ca"]
    settings = os.path.join(folder, "config", "VelmoraRemote")
    os.makedirs(settings, mode=0o700, exist_ok=True)
    ini = os.path.join(settings, "settings.ini")
    # Always Available off: it would adopt the demo's host service as this app's own. A kept
    # folder's settings (sign-in, Recent connections) stay as the app left them.
    if not os.path.exists(ini):
        with open(ini, "w") as f:
            f.write("[General]\nalwaysOnEnabled=false\n")
    bus = app = None
    try:
        # A session bus of its own that starts no service (no keyring): the identity stays in
        # the folder, and the desktop's keyring is neither used nor asked for a password.
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(PRIVATE_BUS_CONFIG % os.path.join(folder, "bus"))
        bus = _spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"],
                     stdout=subprocess.PIPE)
        address = _read_line(bus.stdout.fileno(), time.monotonic() + 10)
        if not address:
            _say("scripts/client: dbus-daemon gave no address")
            return 1
        env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()
        _say("scripts/client: velmora_remote at %s, its settings and identity in %s%s; Always Available off" %
             (server, folder, "" if keep else " (removed when it ends)"))
        app = subprocess.Popen([client_exe], env=env, stdin=subprocess.DEVNULL)
        return app.wait()
    except KeyboardInterrupt:
        return 0
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if app is not None and app.poll() is None:
            app.terminate()
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        stop(bus)
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


def _no_video_reason(viewer, host_log):
    """Why no picture came, as far as the viewer and the host's log tell."""
    lines = ["scripts/watch: the viewer's ICE state: %s" % viewer.ice_state()]
    if host_log and os.path.exists(host_log):
        for line in log_text(host_log).splitlines():
            if NO_ADDRESS_WARNING in line:
                lines.append("scripts/watch: the host says: %s" % line.strip())
                break
    return lines


def watch(code, relay_url, screenshot=None, wait=30, host_log=None):
    """scripts/watch: a Chromium window on DISPLAY, or headless to a PNG when there is none."""
    headless = screenshot is not None or not os.environ.get("DISPLAY")
    if headless and screenshot is None:
        screenshot = os.path.abspath("velmora-watch-%s.png" % code)
    try:
        viewer = Viewer(relay_url, code, headless=headless)
    except (OSError, RuntimeError, ValueError) as e:
        _say("scripts/watch: cannot reach the host with code %s through %s: %s" % (code, relay_url, e))
        return 1
    try:
        if not viewer.wait_until(lambda v: v.stat("video") > 0, wait):
            _say("scripts/watch: no video within %d s" % wait)
            for line in _no_video_reason(viewer, host_log):
                _say(line)
            return 1
        if headless:
            time.sleep(1.0)  # past the first frames
            path = viewer.screenshot(screenshot)
            if path is None:
                _say("scripts/watch: no screenshot (%s)" % (viewer.wait_for("log ", 0) or "no reply"))
                return 1
            _say("Screenshot of the remote desktop (%dx%d): %s" % (viewer.stat("width"), viewer.stat("height"), path))
            return 0
        _say("Watching %s in a Chromium window; close it or press Ctrl-C to stop" % code)
        while viewer.browser.poll() is None and viewer.helper.poll() is None:
            time.sleep(0.5)
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        viewer.leave(timeout=5)


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="devstack.py", description="The development stack (see the module docstring).")
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run", help="relay, signed-in host; prints the connection code")
    r.add_argument("--host", required=True)
    r.add_argument("--relay", required=True)
    r.add_argument("--state", required=True, help="file that records the relay URL and the code for watch")
    r.add_argument("--logind", help="velmora_fake_logind: the console session's stand-in when there is none")
    r.add_argument("--relay-port", type=int, default=DEMO_RELAY_PORT,
                   help="the relay's port on 127.0.0.1 (default %d)" % DEMO_RELAY_PORT)
    c = sub.add_parser("client", help="velmora_remote signed in at the relay scripts/run started")
    c.add_argument("--client", required=True, help="velmora_remote")
    c.add_argument("--state", required=True, help="the file scripts/run recorded")
    c.add_argument("--folder", help="its settings folder (kept); default: a new one, removed when it ends")
    w = sub.add_parser("watch", help="Chromium watching the host with this connection code")
    w.add_argument("code")
    w.add_argument("--relay-url", help="the relay (default: what scripts/run recorded)")
    w.add_argument("--state", help="the file scripts/run recorded")
    w.add_argument("--screenshot", metavar="PNG", help="headless: write the picture here and exit")
    w.add_argument("--wait", type=float, default=30, help="seconds to wait for the first picture")
    a = ap.parse_args(argv)
    if a.what == "run":
        if not os.environ.get(DEMO_PIDNS_FLAG):
            clean_leftovers(a.state)
            if os.geteuid() == 0:
                code = run_in_own_pid_namespace(argv)
                if code is not None:
                    return code
        return run_local(a.host, a.relay, a.state, a.logind, a.relay_port)
    if a.what == "client":
        return run_client(a.client, a.state, a.folder)
    relay_url = a.relay_url
    host_log = None
    if a.state:
        try:
            with open(a.state) as f:
                state = json.load(f)
            if relay_url is None:
                relay_url = state["relay"]
            host_log = state.get("log")
            if state.get("ca") and relay_url == state.get("relay"):
                os.environ["SSL_CERT_FILE"] = state["ca"]
        except (OSError, ValueError, KeyError):
            pass
    if relay_url is None:
        _say("scripts/watch: no relay known: start scripts/run first, or pass --relay-url URL")
        return 2
    return watch(a.code, relay_url, a.screenshot, wait=a.wait, host_log=host_log)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))


class JsonLines:
    """A test driver's stdout of JSON objects, one a line: `said` holds every key seen so far."""

    def __init__(self, stream):
        self.stream = stream
        self.said = {}

    def until(self, key, timeout=40):
        """The value of key once a line has carried it, or None at the deadline or the end."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.stream.readline()
            if not line:
                return None
            try:
                self.said.update(json.loads(line))
            except ValueError:
                continue
            if key in self.said:
                return self.said[key]
        return None
