#!/usr/bin/python3
"""The signed-in screens as a user meets them: velmora_remote on Xvfb, signed in at the relay,
with `velmora-host run` as another machine of the account ("office-pc", PIN protected) and a
registration under this machine's own name, in a D-Bus session with gnome-keyring as the
Secret Service.

  signed_in_test.py <velmora_remote> <velmora-relay> <velmora-host> <screenshot dir>

Home shows this machine's ID (a tap copies it: xclip), a Change PIN of 5 digits sets the relay's
has_pin and keeps the PIN in the keychain, not the INI; "My Devices" lists the online host with
"PIN protected"; a wrong PIN saved in the dialog fails with "Connection failed: Invalid PIN" and
leaves no saved PIN; the right one saved reaches the host as a ConnectionRequest, the route
"/remote/" + the host's client id, and the keychain holds it; the next start connects by ID
with the saved PIN and lists the host first among the recent connections. Settings opens and
goes back. A saved PIN the host no longer takes is dropped and the next connect asks. A relay
restarted (it forgets every sign-in and device) refuses the app's tokens: the app signs in again
by itself with its installation identity, keeps its settings and that identity, and its home
shows this machine's new ID once the machine registers again.
Screenshots of each screen are left in the screenshot folder. It runs in a network namespace
of its own (27183 and 27184 are fixed ports).
"""
import json
import os
import socket
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
from client_shell_test import end, x  # noqa: E402
import client_support  # noqa: E402

CLIENT, RELAY, HOST, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
HOST_PIN = "2468"
NEW_PIN = "8642"

# Where the screens put what is clicked, in window coordinates of the 1280x720 window (its
# content is at most 600 wide and centred).
MY_ID = (478, 242)
CHANGE_PIN = (503, 292)
DEVICES_BUTTON = (1203, 24)
SETTINGS_BUTTON = (1256, 24)
BACK_BUTTON = (24, 24)
FIRST_DEVICE = (600, 90)
PEER_FIELD = (640, 423)
CONNECT_BUTTON = (640, 482)
CHANGE_PIN_SAVE = (684, 448)
PIN_SAVE = (657, 465)
# Areas (screen x, y, w, h) that change when a dialog opens or closes, or the list loads.
DIALOG = (440, 300, 400, 120)
LIST = (0, 60, 600, 80)
PAGE = (300, 100, 680, 300)

# A registration of this machine's name, held open until stdin closes: what "My ID" shows.
THIS_MACHINE = r"""
import asyncio, json, sys, websockets
async def main(url, name):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"type": "RegisterHost", "payload": {"device_name": name, "device_id": "self-" + name}}))
        print(json.dumps(json.loads(await ws.recv())["payload"]), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def request(url, token=None, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="POST" if body is not None else "GET",
                                 headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.loads(res.read().decode() or "null")


click = client_support.click_at


def grab(display, area):
    """The pixels of (x, y, w, h) on the screen, as bytes."""
    ax, ay, w, h = area
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-draw_mouse", "0",
                        "-i", "%s+%d,%d" % (display, ax, ay), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout


def changes(display, area, step, timeout=15):
    """Runs step, then waits until the area shows something else: a dialog opened or closed, a
    list loaded."""
    before = grab(display, area)
    step()
    return wait(lambda: grab(display, area) != before, timeout)


def type_text(env, text):
    x(env, "xdotool", "type", "--delay", "60", text)


def shoot(display, name):
    return client_support.screenshot(display, 1280, 720, os.path.join(SHOTS, name + ".png"))


def secret(env, key):
    r = subprocess.run(["secret-tool", "lookup", "server", "VelmoraRemote", "user", key], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout.decode().strip() if r.returncode == 0 else None


def read_ini(path):
    """The [General] values of the settings file (Qt writes them as key=value lines)."""
    import configparser
    parser = configparser.RawConfigParser()
    parser.optionxform = str
    parser.read(path)
    values = dict(parser["General"]) if parser.has_section("General") else {}
    # Qt quotes a value with commas and escapes its quotes.
    return {k: v[1:-1].replace('\\"', '"') if v.startswith('"') else v for k, v in values.items()}


def main():
    tmp, procs, host_log = devstack.road_work("velmora-signedin-")
    os.makedirs(SHOTS, exist_ok=True)
    clients = []
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs)
        env = client_support.app_env(tmp, display, XDG_STATE_HOME=os.path.join(tmp, "state"),
                                     XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        for d in ("home", "data", "cache"):
            os.makedirs(os.path.join(tmp, d))
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"test",
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        check(keyring.returncode == 0, "gnome-keyring unlocked on the test's bus")
        ini = client_support.app_settings(tmp, "serverUrl=%s\nalwaysOnEnabled=false\n" % url)  # always-on: availability_test.py

        # The other machine: a real host, PIN protected at the relay.
        host_env, tokens, _ = devstack.signed_in_host_env(HOST, url, os.path.join(tmp, "hostwork"), display, {},
                                                          "office-pc")
        # Its own host name, in a UTS namespace of its own: the host registers under it.
        with open(host_log, "ab") as log:
            host = subprocess.Popen(["unshare", "--uts", "sh", "-c", 'hostname office-pc && exec "$0" run', HOST],
                                    env=host_env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        procs.append(host)
        office = devstack.host_device(url, tokens["access_token"], host_log)
        request(url + "/api/devices/%s/pin" % office["id"], tokens["access_token"], {"pin": HOST_PIN})
        marker = "Device registered with server: client="
        host_client = devstack._plain(open(host_log, errors="replace").read().split(marker, 1)[1].split(",", 1)[0])

        # This machine under its own name, as host mode would register it.
        ws_url = "ws" + url[4:] + "/ws?token=" + tokens["access_token"]
        me = subprocess.Popen(["/usr/bin/python3", "-c", THIS_MACHINE, ws_url, socket.gethostname()],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(me)
        mine = json.loads(me.stdout.readline())

        client, wid = client_support.shown_client(env, tmp, "client", focus=True)
        clients.append(client)
        if not wid:
            return

        # My ID: a tap copies this machine's access id.
        def copied():
            click(env, wid, MY_ID)
            return x(env, "xclip", "-o", "-selection", "clipboard") == mine["connection_code"]
        check(wait(copied, 20, step=1), "a tap on My ID copies %s" % mine["connection_code"])
        shoot(display, "home")

        # Change PIN: 5 digits reach the relay and the keychain, never the INI.
        check(changes(display, DIALOG, lambda: click(env, wid, CHANGE_PIN)), "Change PIN opens its dialog")
        x(env, "xdotool", "key", "ctrl+a")
        type_text(env, "13579")
        shoot(display, "home-change-pin")
        check(changes(display, DIALOG, lambda: click(env, wid, CHANGE_PIN_SAVE)), "Save closes it")

        def has_pin():
            for d in request(url + "/api/devices", tokens["access_token"]):
                if d["id"] == mine["device_id"]:
                    return d["has_pin"]
            return False
        check(wait(has_pin, 15), "Change PIN sets the relay's has_pin")
        check(wait(lambda: secret(env, "devicePin") == "13579", 10), "the device PIN is in the keychain")
        check("13579" not in open(ini).read(), "and not in the INI")
        shoot(display, "home-pin-set")

        # This machine leaves, so the list holds the other one alone.
        me.stdin.close()
        me.wait(10)

        check(changes(display, LIST, lambda: click(env, wid, DEVICES_BUTTON)), "the devices screen shows a list")
        check(client.wait_for("[ROUTER] redirect called: location=/devices"), "the devices button opens /devices")
        shoot(display, "devices")

        # A wrong PIN, saved: the connect fails and nothing stays saved.
        pin_key = "saved_pin_" + office["id"]
        check(changes(display, DIALOG, lambda: click(env, wid, FIRST_DEVICE)), "a tap on the device asks for its PIN")
        type_text(env, "9999")
        shoot(display, "devices-pin")
        click(env, wid, PIN_SAVE)
        check(client.wait_for("DirectConnectResult failed", 20), "the relay refuses the wrong PIN")
        shoot(display, "devices-wrong-pin")
        check(secret(env, pin_key) is None, "no PIN is saved after the failed connect")

        # The right PIN, saved: the host is asked, the route is the host's session.
        check(changes(display, DIALOG, lambda: click(env, wid, FIRST_DEVICE)), "the next tap asks again")
        type_text(env, HOST_PIN)
        click(env, wid, PIN_SAVE)
        check(devstack.wait_for_log(host_log, ">>> ConnectionRequest from ", 30) is not None,
              "the relay hands the connect request to the host")
        check(client.wait_for("[ROUTER] redirect called: location=/remote/" + host_client, 60),
              "the connect reaches /remote/%s" % host_client)
        check(wait(lambda: secret(env, pin_key) == HOST_PIN, 10), "the PIN is saved in the keychain")
        check(HOST_PIN not in open(ini).read(), "and not in the INI")
        plain = [os.path.join(d, f) for d, _, files in os.walk(os.path.dirname(ini)) for f in files]
        check(not [p for p in plain if HOST_PIN in open(p, errors="replace").read() or
                   "13579" in open(p, errors="replace").read()],
              "no file of the settings folder holds a PIN: %s" % plain)
        shoot(display, "remote")

        # Next start: Connect by the host's ID uses the saved PIN without asking, reaches its
        # session and lists it first among the recent connections.
        client.stop()
        again, wid = client_support.shown_client(env, tmp, "again", focus=True)
        clients.append(again)
        click(env, wid, PEER_FIELD)
        type_text(env, office["access_id"])
        x(env, "xdotool", "key", "Return")
        check(again.wait_for("[ROUTER] redirect called: location=/remote/" + host_client, 60),
              "Connect by ID reaches /remote/%s with the saved PIN" % host_client)
        first = [{"accessId": office["access_id"], "hostName": "office-pc"}]

        def recent():
            return json.loads(read_ini(ini).get("recent_remote_connections", "[]"))
        # The settings file is written once the app's loop turns after the change.
        check(wait(lambda: recent()[:1] == first, 10), "the host is the first recent connection: %s" % recent())
        again.stop()

        third, wid = client_support.shown_client(env, tmp, "third", focus=True)
        clients.append(third)
        shoot(display, "home-recent")
        check(changes(display, PAGE, lambda: click(env, wid, SETTINGS_BUTTON)), "the settings button changes the page")
        check(third.wait_for("[ROUTER] redirect called: location=/settings"), "and opens /settings")
        shoot(display, "settings")
        check(changes(display, PAGE, lambda: click(env, wid, BACK_BUTTON)), "its back button changes the page")
        check(wait(lambda: third.text().count("[ROUTER] redirect called: location=/,") == 2, 10), "back at /")

        # With the signaling connection of a session open, the relay restarts with a new key: the
        # reconnect is refused (401) and the app signs out to the sign-in screen with the notice.
        # The host's PIN changes: the saved one fails and is dropped, the next connect asks.
        request(url + "/api/devices/%s/pin" % office["id"], tokens["access_token"], {"pin": NEW_PIN})
        click(env, wid, PEER_FIELD)
        type_text(env, office["access_id"])
        x(env, "xdotool", "key", "Return")
        check(third.wait_for("DirectConnectResult failed", 30), "the saved PIN is refused")
        check(wait(lambda: secret(env, pin_key) is None, 10), "and removed from the keychain")
        shoot(display, "home-saved-pin-refused")
        check(changes(display, DIALOG, lambda: click(env, wid, CONNECT_BUTTON)), "the next connect asks for the PIN")
        type_text(env, NEW_PIN)
        x(env, "xdotool", "key", "Return")
        check(third.wait_for("[ROUTER] redirect called: location=/remote/" + host_client, 60), "connected again")
        check(secret(env, pin_key) is None, "a PIN entered with Connect is not saved")
        installation = secret(env, "device_installation_id")
        signed_in = third.text().count("[ROUTER] -> / (from splash)")
        devstack.stop(relay)
        _, relay = devstack.start_relay(RELAY, int(url.rsplit(":", 1)[1]))
        procs.append(relay)
        check(third.wait_for("Token expired, forcing logout", 30), "the refused reconnect ends the old sign-in")
        check(third.wait_for("Signing in again with the installation identity", 10), "and signs in again by itself")
        check(wait(lambda: third.text().count("[ROUTER] -> / (from splash)") > signed_in, 20),
              "at the restarted relay, back at / without a click")
        check(secret(env, "device_installation_id") == installation, "with the same installation identity")
        check(read_ini(ini).get("serverUrl") == url, "and its settings")
        check(read_ini(ini).get("my_public_access_id") != mine["connection_code"], "the forgotten ID is not kept")
        shoot(display, "home-signed-in-again")

        # This machine registers at the restarted relay: the devices load and My ID is the new one.
        fresh = devstack.sign_in_device(url, "Road Checker")
        again_me = subprocess.Popen(["/usr/bin/python3", "-c", THIS_MACHINE, "ws" + url[4:] + "/ws?token=" +
                                     fresh["access_token"], socket.gethostname()],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(again_me)
        renewed = json.loads(again_me.stdout.readline())
        check(renewed["connection_code"] != mine["connection_code"], "the restarted relay gives a new ID")
        failed_fetches = third.text().count("Failed to fetch devices")
        check(changes(display, LIST, lambda: click(env, wid, DEVICES_BUTTON)), "the devices screen shows a list")
        shoot(display, "devices-signed-in-again")
        check(third.text().count("Failed to fetch devices") == failed_fetches, "and no fetch failed")
        click(env, wid, BACK_BUTTON)

        def copied_again():
            click(env, wid, MY_ID)
            return x(env, "xclip", "-o", "-selection", "clipboard") == renewed["connection_code"]
        check(wait(copied_again, 20, step=1), "My ID is the new one: %s" % renewed["connection_code"])
        shoot(display, "home-new-id")
    finally:
        sys.exit(end(clients, procs, tmp, [host_log]))


if __name__ == "__main__":
    main()
