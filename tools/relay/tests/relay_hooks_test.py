#!/usr/bin/python3
"""The relay's test hooks: failure injection, the request and crash lists, and the log upload token."""

import json
import subprocess
import sys
import urllib.error
import urllib.request

from relay_support import check, failures, start_relay as _start


RELAY = sys.argv[1]


def start_relay(*args):
    return _start(RELAY, *args)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


opener = urllib.request.build_opener(NoRedirect)


def http(base, method, path, body=None, auth=None):
    req = urllib.request.Request(base + path, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if auth:
        req.add_header("Authorization", auth)
    try:
        with opener.open(req, timeout=10) as r:
            data = r.read()
            return r.status, json.loads(data) if data else None
    except urllib.error.HTTPError as e:
        data = e.read()
        try:
            return e.code, json.loads(data)
        except ValueError:
            return e.code, data


def hooks(base):
    st, listed = http(base, "GET", "/test/hooks")
    check(st == 200 and {"method": "POST", "path": "/test/fail"} in [{k: h[k] for k in ("method", "path")} for h in listed],
          "hooks listed")
    check(http(base, "GET", "/test/nothing")[0] == 404, "unknown hook is 404")

    # Failure injection: exactly the next N requests of that path, any status, then normal service.
    for status, count in ((503, 2), (302, 1), (403, 1)):
        check(http(base, "POST", "/test/fail", {"path": "/api/auth/device", "status": status, "count": count})[0] == 200,
              "fail armed %d" % status)
        got = [http(base, "POST", "/api/auth/device", {"installation_id": "i", "device_name": "d"})[0]
               for _ in range(count + 1)]
        check(got == [status] * count + [200], "failed %d times with %d, then served: %s" % (count, status, got))
    check(http(base, "POST", "/test/fail", {"path": "/api/auth/refresh"})[0] == 400, "status required")
    # A redirect carries the Location it was given (this client does not follow it).
    http(base, "POST", "/test/fail", {"path": "/api/auth/device", "status": 307, "location": base + "/elsewhere"})
    req = urllib.request.Request(base + "/api/auth/device", method="POST", data=b"{}")
    try:
        opener.open(req, timeout=10)
        check(False, "redirect answered")
    except urllib.error.HTTPError as e:
        check(e.code == 307 and e.headers.get("Location") == base + "/elsewhere", "redirect with its Location")
    # A failure can be disarmed before it is used.
    http(base, "POST", "/test/fail", {"path": "/api/auth/refresh", "status": 500, "count": 3})
    http(base, "POST", "/test/fail", {"path": "/api/auth/refresh", "status": 500, "count": 0})
    check(http(base, "POST", "/api/auth/refresh", {"refresh_token": "x"})[0] == 401, "disarmed failure")

    # The request list: method, path without query, whether Authorization came; /test/ not listed.
    check(http(base, "POST", "/test/requests/clear")[0] == 200, "requests cleared")
    http(base, "GET", "/api/devices?x=secret", auth="Bearer nope")
    http(base, "POST", "/api/crash/report", {"device_name": "box", "platform": "Linux", "error_message": "boom"})
    st, seen = http(base, "GET", "/test/requests")
    check(seen == [{"method": "GET", "path": "/api/devices", "authorization": True},
                   {"method": "POST", "path": "/api/crash/report", "authorization": False}], "requests seen: %s" % seen)
    st, crashes = http(base, "GET", "/test/crash-reports")
    check(st == 200 and crashes == [{"device_name": "box", "platform": "Linux", "error_message": "boom"}],
          "crash list: %s" % crashes)

    # Log upload: only a token the relay issued, and only once.
    st, issued = http(base, "POST", "/test/log-upload-token", {"request_id": "req-1"})
    token = issued["upload_token"]
    check(st == 200 and issued["request_id"] == "req-1" and token, "upload token issued")
    upload = {"request_id": "req-1", "device_name": "box", "files": [{"name": "a.log", "content": "x"}]}
    check(http(base, "POST", "/api/logs/upload", upload)[0] == 403, "upload without token refused")
    check(http(base, "POST", "/api/logs/upload", upload, auth="Bearer lu-forged")[0] == 403, "foreign token refused")
    check(http(base, "POST", "/api/logs/upload", upload, auth="Bearer " + token)[0] == 204, "upload accepted")
    check(http(base, "POST", "/api/logs/upload", upload, auth="Bearer " + token)[0] == 403, "token is single-use")
    st, uploads = http(base, "GET", "/test/log-uploads")
    check(uploads == [upload], "upload kept: %s" % uploads)


def main():
    relay, base = start_relay("--test-hooks")
    try:
        hooks(base)
    finally:
        relay.terminate()
        relay.wait(10)

    # Without the flag the hooks do not exist, and the upload endpoint still wants a token.
    relay, base = start_relay()
    try:
        check(http(base, "GET", "/test/hooks")[0] == 404, "no hooks without --test-hooks")
        check(http(base, "POST", "/test/fail", {"path": "/api/auth/device", "status": 503})[0] == 404,
              "no failure injection without --test-hooks")
        check(http(base, "POST", "/api/auth/device", {"installation_id": "i", "device_name": "d"})[0] == 200,
              "served normally")
        check(http(base, "POST", "/api/logs/upload", {}, auth="Bearer x")[0] == 403, "upload refused")
    finally:
        relay.terminate()
        relay.wait(10)

    p = subprocess.run([RELAY, "--listen", "0.0.0.0", "--port", "0", "--test-hooks", "--cert", "/nonexistent"],
                       capture_output=True, text=True, timeout=10)
    check(p.returncode != 0 and "loopback" in p.stderr, "test hooks refused off loopback")

    print(f"relay_hooks: {0 if failures else 1} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
