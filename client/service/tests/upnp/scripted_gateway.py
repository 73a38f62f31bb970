#!/usr/bin/python3
"""A scripted UPnP gateway for the tests: answers SSDP searches and serves a description and a
WANIPConnection:1 control endpoint from one address.

usage: scripted_gateway.py <bind ip> <refused port or 0> [<ssdp reply ip>]
The LOCATION names <bind ip>; the SSDP answer is sent from <ssdp reply ip> (default: the same).
Prints "ready <http port>" once listening; logs "add <port>" for each AddPortMapping received.
Ends when stdin closes.
"""
import http.server
import re
import socket
import struct
import sys
import threading

bind_ip = sys.argv[1]
refused = int(sys.argv[2])
reply_ip = sys.argv[3] if len(sys.argv) > 3 else bind_ip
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
        status, inner = 200, ""
        if action == "GetExternalIPAddress":
            inner = "<NewExternalIPAddress>198.20.0.9</NewExternalIPAddress>"
        elif action == "AddPortMapping":
            port = int(re.search(r"<NewExternalPort>(\d+)<", req).group(1))
            print("add %d" % port, flush=True)
            if port == refused:
                status = 500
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
sys.stdin.read()
