#!/usr/bin/env python3
"""Loopback HTTP(S) and WebSocket server for client tests.

Usage: scripted_server.py PORTFILE LOGFILE [--cert C --key K] [--ws] [--port N] [--routes FILE]
                          [--reply PATH STATUS BODY]...
Each HTTP request is appended to LOGFILE as one JSON line {method, path, headers, body}.
Paths choose the answer: /status/<n> answers n with a short body, /slow never answers,
/big/<n> answers n bytes,
/redirect/<n> answers 302 to /redirect/<n-1> (and /redirect/0 to /big/10), /away answers 302 to
http://192.0.2.1/, a path given with --reply answers its status and body, anything else answers 200 with the JSON body {"ok": true}.
--routes names a JSON file, read at every request, of {path: {"status": n, "file": body file,
"chunked": true (no length, 64 KiB chunks), "length": declared Content-Length, "location": a
Location header}}; it wins over the rest. Without "file" the body is empty.
With --ws it is a WebSocket server instead: it echoes text and answers "close" by closing
with code 1000 and reason "bye".
"""
import asyncio, json, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

portfile, logfile = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
cert = key = None
if "--cert" in args:
    cert = args[args.index("--cert") + 1]
    key = args[args.index("--key") + 1]
replies = {}
port = int(args[args.index("--port") + 1]) if "--port" in args else 0
routes_file = args[args.index("--routes") + 1] if "--routes" in args else None
for i, a in enumerate(args):
    if a == "--reply":
        replies[args[i + 1]] = (int(args[i + 2]), args[i + 3].encode())
ctx = None
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

def record(entry):
    with open(logfile, "a") as f:
        f.write(json.dumps(entry) + "\n")

if "--ws" in args:
    import websockets
    async def handler(ws, path=None):
        record({"path": getattr(ws, "path", path), "headers": dict(ws.request_headers)})
        async for msg in ws:
            if msg == "close":
                await ws.close(1000, "bye")
                return
            await ws.send(msg)
    async def main():
        async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx) as server:
            port = server.sockets[0].getsockname()[1]
            with open(portfile + ".tmp", "w") as f:
                f.write(str(port))
            import os; os.rename(portfile + ".tmp", portfile)
            await asyncio.Future()
    asyncio.run(main())
    sys.exit(0)

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        record({"method": self.command, "path": self.path,
                "headers": {k: v for k, v in self.headers.items()}, "body": body})
        if routes_file:
            with open(routes_file) as f:
                routes = json.load(f)
            if self.path in routes:
                self.answer_route(routes[self.path])
                return
        if self.path == "/slow":
            time.sleep(30)
            return
        status, payload = 200, b'{"ok": true}'
        location = None
        if self.path.startswith("/redirect/"):
            n = int(self.path.split("/")[2])
            status, payload = 302, b"moved"
            location = "/redirect/%d" % (n - 1) if n > 0 else "/big/10"
        elif self.path == "/away":
            status, payload, location = 302, b"", "http://192.0.2.1/"
        if location:
            pass
        elif self.path in replies:
            status, payload = replies[self.path]
        elif self.path.startswith("/status/"):
            status = int(self.path.split("/")[2]); payload = b"no"
        elif self.path.startswith("/big/"):
            payload = b"x" * int(self.path.split("/")[2])
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(payload)
    def answer_route(self, r):
        payload = b""
        if "file" in r:
            with open(r["file"], "rb") as f:
                payload = f.read()
        self.send_response(r.get("status", 200))
        if "location" in r:
            self.send_header("Location", r["location"])
        if r.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(payload), 65536):
                chunk = payload[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(r.get("length", len(payload))))
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True
    do_GET = do_POST = handle_any

class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests

server = Server(("127.0.0.1", port), Handler)
if ctx:
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
import os
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
