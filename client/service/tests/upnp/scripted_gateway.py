#!/usr/bin/python3
"""A scripted UPnP gateway for the tests: answers SSDP searches and serves a description and a
WANIPConnection:1 control endpoint from one address.

usage: scripted_gateway.py <bind ip> <refused port or 0> [<ssdp reply ip>] [--external <ip>]
                           [--delay-first <seconds>]
The LOCATION names <bind ip>; the SSDP answer is sent from <ssdp reply ip> (default: the same).
--external sets the external address it reports (default 198.20.0.9); --delay-first holds the
answer to the first SOAP request for that long.
Prints "ready <http port>" once listening; logs "soap <action>" for each SOAP request,
"add <port> <protocol> <internal port>" for each AddPortMapping and "delete <port> <protocol>"
for each DeletePortMapping. The line "list" on stdin prints "mappings" and its table of
"<port>/<protocol>-><internal port>" entries. Ends when stdin closes.
"""
import http.server
import re
import socket
import struct
import sys
import threading
import time

args = sys.argv[1:]
options = {}
while len(args) >= 2 and args[-2].startswith("--"):
    options[args[-2]] = args[-1]
    args = args[:-2]
bind_ip = args[0]
refused = int(args[1])
reply_ip = args[2] if len(args) > 2 else bind_ip
external = options.get("--external", "198.20.0.9")
delay_first = float(options.get("--delay-first", "0"))
table_lock = threading.Lock()
table = {}
soap_count = [0]
ST = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESC = """<?xml version="1.0"?><root><device><serviceList>
<service><serviceType>%s</serviceType><controlURL>/ctl/IPConn</controlURL></service>
</serviceList></device></root>""" % ST


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        body = DESC.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        req = self.rfile.read(n).decode()
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        print("soap %s" % action, flush=True)
        with table_lock:
            soap_count[0] += 1
            first = soap_count[0] == 1
        if first and delay_first:
            time.sleep(delay_first)
        status, inner = 200, ""
        field = lambda name: re.search(r"<%s>([^<]*)<" % name, req).group(1)
        if action == "GetExternalIPAddress":
            inner = "<NewExternalIPAddress>%s</NewExternalIPAddress>" % external
        elif action == "AddPortMapping":
            port, proto = int(field("NewExternalPort")), field("NewProtocol")
            print("add %d %s %s" % (port, proto, field("NewInternalPort")), flush=True)
            if port == refused:
                status = 500
            else:
                with table_lock:
                    table[(port, proto)] = int(field("NewInternalPort"))
        elif action == "DeletePortMapping":
            port, proto = int(field("NewExternalPort")), field("NewProtocol")
            print("delete %d %s" % (port, proto), flush=True)
            with table_lock:
                table.pop((port, proto), None)
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>' % (action, ST, inner, action)).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


httpd = http.server.ThreadingHTTPServer(("0.0.0.0", 0), Handler)
http_port = httpd.server_address[1]
threading.Thread(target=httpd.serve_forever, daemon=True).start()

listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listen.bind(("0.0.0.0", 1900))
listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(bind_ip)))
reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
reply.bind((reply_ip, 0))


def ssdp():
    while True:
        data, peer = listen.recvfrom(2048)
        if b"M-SEARCH" not in data:
            continue
        answer = ("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                  "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (bind_ip, http_port))
        reply.sendto(answer.encode(), peer)


threading.Thread(target=ssdp, daemon=True).start()
print("ready %d" % http_port, flush=True)
for line in sys.stdin:
    if line.strip() == "list":
        with table_lock:
            entries = sorted("%d/%s->%d" % (p, proto, i) for (p, proto), i in table.items())
        print("mappings " + " ".join(entries), flush=True)
