"""A fake UPnP Internet Gateway Device for the seed-node tests, run inside a
network namespace of the test's own: it answers SSDP searches, serves its
device description and the WANIPConnection actions over SOAP, records every
action it is asked for, and carries out a port mapping as a TCP forwarder
from its external address to the internal client. /test/peer makes it act as
a peer on the outside that sends the mapped port one P2P Ping. With
--description huge its description is 256 MiB of XML; with trickle it sends
one byte a second for 20 s and then closes, with slow-trickle one byte every
3 s. With --soap huge its answer
to GetExternalIPAddress is 2 MiB long. --location names another description
URL in its search answers, --control-url another control URL in its
description; its HTTP server answers on every address of its namespace, so
a request that follows a URL naming its outside address is recorded too.
Like a real router it refuses to map an external port that is mapped to
another client (ConflictInMappingEntry, 718) and answers
GetSpecificPortMappingEntry (NoSuchEntryInArray, 714, for none); with
--soap-delay N it takes N seconds over every SOAP action (one at a time, as
a router does) and carries the action out before it answers, also when the
caller has given up meanwhile (it records "answered" for each action it has
carried out). --add-delay N makes only AddPortMapping take N seconds, and
--side-by-side serves the actions side by side instead (so a later, quick
action may be answered before a slow add lands). --add-reply garbage or
empty answers AddPortMapping with HTTP 200 and that body, mapping nothing;
--entry-reply no-client answers GetSpecificPortMappingEntry without
NewInternalClient.
/test/mappings lists what it maps now ("port client" lines)."""

import argparse
import json
import re
import socket
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def run(*args):
    subprocess.run(list(args), check=True)


class Gateway:
    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.forwarders = {}
        self.clients = {}  # external port -> internal client
        self.mapping_lock = threading.Lock()
        self.action_lock = threading.Lock()

    def record(self, action, args):
        with self.lock, open(self.opts.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"action": action, "args": args}) + "\n")

    # ---- mapping as a forwarder

    def add_mapping(self, port, client, client_port):
        """False when the port is mapped to another client (a conflict)."""
        with self.mapping_lock:
            if self.clients.get(port, client) != client:
                return False
            self.remove_forwarder(port)
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((self.opts.external, port))
            listener.listen(8)
            self.forwarders[port] = listener
            self.clients[port] = client
            threading.Thread(target=self.forward_loop, args=(listener, client, client_port), daemon=True).start()
            return True

    def remove_mapping(self, port):
        """False when nothing was mapped on the port."""
        with self.mapping_lock:
            self.remove_forwarder(port)
            return self.clients.pop(port, None) is not None

    def client_of(self, port):
        with self.mapping_lock:
            return self.clients.get(port)

    def mappings_text(self):
        with self.mapping_lock:
            return "".join(f"{port} {client}\n" for port, client in sorted(self.clients.items()))

    def remove_forwarder(self, port):
        listener = self.forwarders.pop(port, None)
        if listener:
            # Wakes the forwarder's accept, so the port is free at once.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def forward_loop(self, listener, client, client_port):
        while True:
            try:
                outside, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.forward_one, args=(outside, client, client_port), daemon=True).start()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def forward_one(self, outside, client, client_port):
        try:
            inside = socket.create_connection((client, client_port), timeout=3)
        except OSError:
            outside.close()
            return
        inside.settimeout(None)
        t = threading.Thread(target=self.pump, args=(inside, outside), daemon=True)
        t.start()
        self.pump(outside, inside)
        t.join(5)
        inside.close()
        outside.close()

    # ---- SSDP

    def location(self):
        return self.opts.location or f"http://{self.opts.lan_ip}:{self.opts.http_port}/rootDesc.xml"

    def description(self):
        if self.opts.control_url:
            return DESCRIPTION.replace("<controlURL>/ctl/IPConn</controlURL>",
                                       f"<controlURL>{self.opts.control_url}</controlURL>")
        return DESCRIPTION

    def ssdp_loop(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", 1900))
        membership = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(self.opts.lan_ip)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        while True:
            data, sender = sock.recvfrom(4096)
            text = data.decode("utf-8", "replace")
            if not text.startswith("M-SEARCH"):
                continue
            match = re.search(r"^ST:\s*(.+?)\s*$", text, re.MULTILINE | re.IGNORECASE)
            st = match.group(1) if match else "upnp:rootdevice"
            self.record("M-SEARCH", {"ST": st})
            reply = (
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                f"ST: {st}\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::{st}\r\nEXT:\r\n"
                "SERVER: Linux/6 UPnP/1.1 TestGateway/1.0\r\n"
                f"LOCATION: {self.location()}\r\n\r\n"
            )
            sock.sendto(reply.encode(), sender)

    # ---- the peer on the outside

    def peer_ping(self, port):
        payload = json.dumps({"Ping": {"network_magic": self.opts.magic, "nonce": 7}}, separators=(",", ":")).encode()
        try:
            with socket.create_connection((self.opts.external, port), timeout=1.5) as s:
                s.sendall(struct.pack(">II", self.opts.magic, len(payload)) + payload)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            if len(reply) < 8:
                return "error: no reply"
            return "reply: " + reply[8:].decode("utf-8", "replace")
        except OSError as err:
            return f"error: {err}"


def soap_reply(action, values):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in values.items())
    return (
        '<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        f'<u:{action}Response xmlns:u="{WANIP}">{inner}</u:{action}Response></s:Body></s:Envelope>\r\n'
    )


def upnp_fault(code, description):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
            f'<errorDescription>{description}</errorDescription></UPnPError></detail></s:Fault>'
            '</s:Body></s:Envelope>')


def make_handler(gw):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, ctype="text/xml"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def send_huge_description(self):
            size = 256 << 20
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            comment = b"<!--" + b"x" * ((1 << 20) - 7) + b"-->"
            sent = 0
            try:
                self.wfile.write(DESCRIPTION.encode()[:-len("</root>\n")])
                while sent < size:
                    self.wfile.write(comment)
                    sent += len(comment)
            except OSError:
                pass
            gw.record("description", {"sent": str(sent)})
            self.close_connection = True

        def send_trickling_description(self, pause):
            data = DESCRIPTION.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            sent = 0
            try:
                for byte in data[:20]:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    sent += 1
                    time.sleep(pause)
            except OSError:
                pass
            gw.record("description", {"sent": str(sent)})
            self.close_connection = True

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                if gw.opts.description == "huge":
                    return self.send_huge_description()
                if gw.opts.description == "trickle":
                    return self.send_trickling_description(1)
                if gw.opts.description == "slow-trickle":
                    return self.send_trickling_description(3)
                return self.send(200, gw.description())
            if self.path == "/test/ready":
                return self.send(200, "ok", "text/plain")
            if self.path == "/test/mappings":
                return self.send(200, gw.mappings_text(), "text/plain")
            if self.path.startswith("/test/peer?port="):
                return self.send(200, gw.peer_ping(int(self.path.split("=", 1)[1])), "text/plain")
            return self.send(404, "")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
            soap_action = self.headers.get("SOAPAction", "").strip('"')
            action = soap_action.split("#")[-1]
            args = dict(re.findall(r"<(New\w+)>(.*?)</\1>", body, re.DOTALL))
            for empty in re.findall(r"<(New\w+)\s*/>", body):
                args[empty] = ""
            gw.record(action, args)
            # One action at a time, as a router's own loop takes them, unless
            # it serves them side by side.
            lock = threading.Lock() if gw.opts.side_by_side else gw.action_lock
            with lock:
                if gw.opts.soap_delay:
                    time.sleep(gw.opts.soap_delay)
                if gw.opts.add_delay and action == "AddPortMapping":
                    time.sleep(gw.opts.add_delay)
                try:
                    self.answer_action(action, args)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the caller gave up; what the action did stands
                gw.record("answered", {"of": action})

        def answer_action(self, action, args):
            if action == "GetStatusInfo":
                return self.send(200, soap_reply(action, {"NewConnectionStatus": "Connected",
                                                          "NewLastConnectionError": "ERROR_NONE", "NewUptime": "1000"}))
            if action == "GetExternalIPAddress":
                if gw.opts.soap == "huge":
                    # 2 MiB of white space inside the reply, then the address.
                    return self.send(200, soap_reply(action, {"NewExternalIPAddress": " " * (2 << 20) + gw.opts.external}))
                return self.send(200, soap_reply(action, {"NewExternalIPAddress": gw.opts.external}))
            if action == "AddPortMapping" and gw.opts.add_reply == "garbage":
                return self.send(200, "<html><body>It works!</body></html>", "text/html")
            if action == "AddPortMapping" and gw.opts.add_reply == "empty":
                return self.send(200, "")
            if action == "AddPortMapping":
                if not gw.add_mapping(int(args["NewExternalPort"]), args["NewInternalClient"],
                                      int(args["NewInternalPort"])):
                    return self.send(500, upnp_fault(718, "ConflictInMappingEntry"))
                return self.send(200, soap_reply(action, {}))
            if action == "DeletePortMapping":
                if not gw.remove_mapping(int(args["NewExternalPort"])):
                    return self.send(500, upnp_fault(714, "NoSuchEntryInArray"))
                return self.send(200, soap_reply(action, {}))
            if action == "GetSpecificPortMappingEntry":
                client = gw.client_of(int(args["NewExternalPort"]))
                if client is None:
                    return self.send(500, upnp_fault(714, "NoSuchEntryInArray"))
                if gw.opts.entry_reply == "no-client":
                    return self.send(200, soap_reply(action, {"NewInternalPort": args["NewExternalPort"]}))
                return self.send(200, soap_reply(action, {
                    "NewInternalPort": args["NewExternalPort"], "NewInternalClient": client, "NewEnabled": "1",
                    "NewPortMappingDescription": "QELN Seed Node P2P", "NewLeaseDuration": "21600"}))
            return self.send(500, upnp_fault(401, "Invalid Action"))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--iface", required=True)
    parser.add_argument("--lan", required=True, help="the gateway's LAN address with prefix, e.g. 192.0.2.1/24")
    parser.add_argument("--external", required=True, help="the address the gateway reports and maps on")
    parser.add_argument("--http-port", type=int, default=5000)
    parser.add_argument("--record", required=True)
    parser.add_argument("--magic", type=int, default=0x51454C4E)
    parser.add_argument("--description", choices=["normal", "huge", "trickle", "slow-trickle"], default="normal")
    parser.add_argument("--soap", choices=["normal", "huge"], default="normal")
    parser.add_argument("--location", default="")
    parser.add_argument("--control-url", default="")
    parser.add_argument("--soap-delay", type=float, default=0)
    parser.add_argument("--add-delay", type=float, default=0)
    parser.add_argument("--side-by-side", action="store_true")
    parser.add_argument("--add-reply", choices=["normal", "garbage", "empty"], default="normal")
    parser.add_argument("--entry-reply", choices=["normal", "no-client"], default="normal")
    opts = parser.parse_args()
    opts.lan_ip = opts.lan.split("/")[0]

    # The test moves the interface in once this process has its namespace.
    deadline = time.time() + 60
    while subprocess.run(["ip", "link", "show", opts.iface], capture_output=True).returncode != 0:
        if time.time() > deadline:
            sys.exit("interface never arrived")
        time.sleep(0.05)
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", opts.lan, "dev", opts.iface)
    run("ip", "link", "set", opts.iface, "up")
    run("ip", "addr", "add", opts.external + "/32", "dev", "lo")

    gw = Gateway(opts)
    threading.Thread(target=gw.ssdp_loop, daemon=True).start()
    server = ThreadingHTTPServer(("", opts.http_port), make_handler(gw))
    server.serve_forever()


if __name__ == "__main__":
    main()
