"""A home router's port-mapping side for tests, run inside the gateway's network namespace:
UPnP IGD (SSDP answers, the device description and the WANIPConnection actions that clients
use) and NAT-PMP (public address and mapping requests). It maps nothing for real; it prints
each request as a JSON line so that the test can check what the client asked for.

Debian's miniupnpd runs in a namespace too, but it refuses to serve any external address that
is private or reserved, and a test must not use any other."""
import argparse
import http.server
import json
import re
import socket
import struct
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--lan", required=True)
p.add_argument("--external", required=True)
p.add_argument("--upnp", action="store_true")
p.add_argument("--natpmp", action="store_true")
p.add_argument("--port-offset", type=int, default=0, help="NAT-PMP: external port = internal + offset")
args = p.parse_args()

lock = threading.Lock()
start = time.time()


def emit(**kw):
    with lock:
        print(json.dumps(kw), flush=True)


IPCONN = "urn:schemas-upnp-org:service:WANIPConnection:1"
ROOT = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>test gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{IPCONN}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>"""


def field(body, name):
    m = re.search(rf"<{name}>([^<]*)</{name}>", body)
    return m.group(1) if m else ""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, code, body, ctype="text/xml"):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.reply(200, ROOT)
        else:
            self.reply(404, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        out = ""
        if action == "GetStatusInfo":
            out = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>"
        elif action == "GetExternalIPAddress":
            out = f"<NewExternalIPAddress>{args.external}</NewExternalIPAddress>"
        elif action == "AddPortMapping":
            emit(upnp="add", proto=field(body, "NewProtocol"), ext=int(field(body, "NewExternalPort")),
                 internal=int(field(body, "NewInternalPort")), client=field(body, "NewInternalClient"),
                 lease=int(field(body, "NewLeaseDuration") or 0), t=round(time.time() - start, 2))
        elif action == "DeletePortMapping":
            emit(upnp="delete", proto=field(body, "NewProtocol"), ext=int(field(body, "NewExternalPort")))
        else:
            self.reply(500, "")
            return
        self.reply(200, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                        f'<u:{action}Response xmlns:u="{IPCONN}">{out}</u:{action}Response></s:Body></s:Envelope>')


def ssdp(http_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.255.250") + socket.inet_aton(args.lan))
    while True:
        data, peer = s.recvfrom(4096)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = re.search(r"(?im)^ST:\s*(.+?)\s*$", text)
        st = st.group(1) if st else "upnp:rootdevice"
        s.sendto((f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {st}\r\n"
                  f"USN: uuid:00000000-0000-0000-0000-000000000001::{st}\r\nEXT:\r\n"
                  f"LOCATION: http://{args.lan}:{http_port}/rootDesc.xml\r\nSERVER: test UPnP/1.1\r\n\r\n").encode(), peer)


def natpmp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.lan, 5351))
    while True:
        data, peer = s.recvfrom(64)
        if len(data) < 2 or data[0] != 0:
            continue
        op = data[1]
        epoch = int(time.time() - start)
        if op == 0:
            s.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(args.external)), peer)
        elif op in (1, 2) and len(data) >= 12:
            internal, suggested, lifetime = struct.unpack("!HHI", data[4:12])
            ext = 0 if lifetime == 0 else internal + args.port_offset
            emit(natpmp="udp" if op == 1 else "tcp", internal=internal, suggested=suggested, lifetime=lifetime,
                 t=round(time.time() - start, 2))
            s.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, internal, ext, lifetime), peer)


threads = []
if args.upnp:
    server = http.server.ThreadingHTTPServer((args.lan, 0), Handler)
    threads.append(threading.Thread(target=server.serve_forever, daemon=True))
    threads.append(threading.Thread(target=ssdp, args=(server.server_address[1],), daemon=True))
if args.natpmp:
    threads.append(threading.Thread(target=natpmp, daemon=True))
for t in threads:
    t.start()
emit(ready=True)
for _ in sys.stdin:
    pass
