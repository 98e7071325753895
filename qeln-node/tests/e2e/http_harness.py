"""Helpers for whole-program tests of the node's HTTP API.

    with RpcNode() as node:                      # default start, genesis chain
        status, headers, body = node.request("GET", "/api/status")
        node.json("/api/status")                 # (status, parsed body)
        node.raw(b"GET / HTTP/1.1\\r\\n\\r\\n")       # bytes until the server closes
"""

import http.client
import json
import os
import socket
import time

from qeln_harness import BackgroundNode, NodeDir, wait_until

BANNER = "✓ RPC server başlatıldı: http://"


class RpcNode:
    """A node serving HTTP in its own folder.

    args: the command after --config (default none: the full node start);
    the text "{rpc}" in an argument is replaced by the RPC address.
    overrides: config tables (as NodeDir.sections takes them).
    before_start(node_dir): called to prepare files in the data folder.
    """

    def __init__(self, args=(), host="127.0.0.1", bind=None, overrides=None, before_start=None, env=None,
                 wait=True):
        """host: where clients connect; bind: the listen host text when it
        differs ("0.0.0.0", "[::]")."""
        # The ports are free when picked, but a test running beside this one
        # may take one before the node binds it: such a start is made again
        # on other ports.
        for attempt in range(3):
            self._start(args, host, bind, dict(overrides or {}), before_start, env)
            if not wait:
                return
            wait_until(lambda: BANNER in self.node.output()[0] or not self.node.alive(), timeout=30)
            if BANNER in self.node.output()[0]:
                return
            state = (self.node.alive(), self.node.output())
            self.stop()
            if attempt == 2 or state[0] or "Address already in use" not in state[1][1]:
                raise AssertionError("node did not print its banner (alive: %s): %r" % state)

    def _start(self, args, host, bind, overrides, before_start, env):
        self.dir = NodeDir()
        self.host = host
        self.port = self.dir.rpc_port
        self.listen = f"{bind or host}:{self.port}"
        rpc = dict(listen_addr=self.listen)
        rpc.update(overrides.pop("rpc", {}))
        self.config = self.dir.write_config(rpc=rpc, **overrides)
        os.makedirs(self.dir.data_dir, exist_ok=True)
        if before_start:
            before_start(self.dir)
        argv = ["--config", self.config] + [a.replace("{rpc}", self.listen) for a in args]
        self.node = BackgroundNode(argv, cwd=self.dir.path, env=env)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.node.stop()
        self.dir.cleanup()

    def output(self):
        return self.node.output()

    def data(self, name):
        return os.path.join(self.dir.data_dir, name)

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, conn=None):
        """(status, {lower-case header: value}, body bytes); a new connection
        unless one is given."""
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            if own:
                conn.close()

    def json(self, path, method="GET", headers=None, body=None):
        """(status, body parsed with key order kept as a list of pairs)."""
        status, _, data = self.request(method, path, headers, body)
        return status, json.loads(data.decode("utf-8"), object_pairs_hook=list)

    def raw(self, data, timeout=5.0, family=socket.AF_INET, host=None):
        """Sends bytes on a fresh connection and reads until the server closes
        (or the time-out); returns (bytes read, closed by the server)."""
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect((host or self.host, self.port))
            s.sendall(data)
            received = b""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    return received, False
                except ConnectionResetError:
                    return received, True
                if not chunk:
                    return received, True
                received += chunk
            return received, False


def keys(pairs):
    return [k for k, _ in pairs]


def as_dict(pairs):
    """Nested pairs lists as dicts (for value checks once the order was checked)."""
    if isinstance(pairs, list) and pairs and all(isinstance(p, tuple) and len(p) == 2 for p in pairs):
        return {k: as_dict(v) for k, v in pairs}
    if isinstance(pairs, list):
        return [as_dict(v) for v in pairs]
    return pairs


def split_reply(raw):
    """(status line, {lower-case header: value}, body bytes) of one raw reply."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body
