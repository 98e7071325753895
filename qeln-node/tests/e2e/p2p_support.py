"""Helpers for whole-program tests of the peer-to-peer side: nodes in their
own folders (commands, serving, listening), raw peer clients that may use
any 127.x source address, a fake peer answering the node's own requests,
and the wire forms.

    with P2PNode() as a:
        a.mine(5)                               # --mine-once five times
        with a.serving():                       # node start: listener + HTTP
            reply = a.request(message("Ping", nonce=1))
"""

import collections
import contextlib
import hashlib
import json
import os
import socket
import struct
import threading
import time

from commands_support import CommandDir
from qeln_harness import BackgroundNode, address_of, read_text, run_node, wait_for_port, wait_until

MAGIC = 0x51454C4E
PANIC = 101
TEST_MINER = "qeln1testminer0000000000000000000000000"


def frame(payload, magic=MAGIC, length=None):
    data = payload.encode("utf-8") if isinstance(payload, str) else payload
    return struct.pack(">II", magic, len(data) if length is None else length) + data


def message(variant, magic=MAGIC, **fields):
    return json.dumps({variant: {"network_magic": magic, **fields}}, separators=(",", ":"), ensure_ascii=False)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def header_hash(header):
    text = ":".join(str(header[k]) for k in
                    ("version", "prev_hash", "merkle_root", "timestamp", "difficulty", "nonce", "height"))
    return hashlib.sha256(hashlib.sha256(text.encode()).digest()).hexdigest()


def txid(tx):
    return hashlib.sha256(hashlib.sha256(compact(tx).encode("utf-8")).digest()).hexdigest()


def block_message(block, **overrides):
    fields = {"height": block["header"]["height"], "hash": header_hash(block["header"]),
              "tx_count": len(block["transactions"]), "data": compact(block)}
    fields.update(overrides)
    return message("Block", **fields)


def tx_message(tx):
    return message("Tx", txid=txid(tx), data=compact(tx))


def exchange(port, data, source="127.0.0.1", timeout=10.0, close_after_send=False, rate=None):
    """Sends raw bytes from `source` and returns the reply payload text, or
    None when the node closed without a reply. `rate`: read no faster than
    that many bytes a second, as a peer behind a slow link does."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        if rate:
            # A small receive window, so the sender sees the pace.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        if data:
            s.sendall(data)
        if close_after_send:
            s.shutdown(socket.SHUT_WR)
        received = b""
        began = time.monotonic()
        try:
            while True:
                chunk = s.recv(4096 if rate else 65536)
                if not chunk:
                    break
                received += chunk
                if rate:
                    ahead = began + len(received) / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        except ConnectionResetError:
            pass
    if len(received) < 8:
        return None
    return received[8:].decode("utf-8")


class Request(collections.namedtuple("Request", "magic text")):
    """One request a FakePeer received: the frame's magic and its payload."""

    @property
    def variant(self):
        (variant, _), = json.loads(self.text).items()
        return variant

    @property
    def fields(self):
        (_, fields), = json.loads(self.text).items()
        return fields


SILENT = object()


class FakePeer:
    """A peer on loopback (`host`, any 127.x address) answering each
    connection's request with answer(request) -> reply: text is sent as one
    frame, bytes as they are, None closes without a reply, SILENT says
    nothing until the client leaves. Requests are kept in order."""

    def __init__(self, answer, host="127.0.0.1"):
        self.answer = answer
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.address = "%s:%d" % (host, self.sock.getsockname()[1])
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    magic, length = struct.unpack(">II", self._read(conn, 8))
                    request = Request(magic, self._read(conn, length).decode("utf-8"))
                except (EOFError, OSError, ValueError):
                    continue
                self.requests.append(request)
                reply = self.answer(request)
                if reply is SILENT:
                    conn.settimeout(30)
                    try:
                        while conn.recv(512):
                            pass
                    except OSError:
                        pass
                elif reply is not None:
                    try:
                        conn.sendall(frame(reply) if isinstance(reply, str) else reply)
                    except OSError:
                        pass  # the client left before the whole reply (one it would not hold)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class P2PNode(CommandDir):
    """One node's folder: run commands, start it serving or listening."""

    def __init__(self, **overrides):
        super().__init__(**overrides)
        self.env = {"QELN_LOG_DIR": self.data_dir}
        self.process = None

    @property
    def address(self):
        return f"127.0.0.1:{self.p2p_port}"

    def run(self, *args, timeout=60, env=None):
        return run_node(["--config", self.cfg, *args], cwd=self.path, timeout=timeout, env={**self.env, **(env or {})})

    def mine(self, count, chain="chain.json"):
        for _ in range(count):
            r = self.run("--mine-once", chain)
            assert r.returncode == 0, r.stderr

    def chain(self, name="chain.json"):
        return self.load_json(name)

    def height(self, name="chain.json"):
        return len(self.chain(name)["blocks"]) - 1

    def log(self):
        path = self.data("node.log")
        return read_text(path) if os.path.exists(path) else ""

    def launch(self, *args):
        """Starts the node (default: node start) without waiting."""
        self.process = BackgroundNode(["--config", self.cfg, *args], cwd=self.path, env=self.env)
        return self.process

    def start(self, *args):
        """Starts the node (default: node start) and waits for its listener."""
        self.launch(*args)
        if not wait_until(lambda: "p2p listener started: " in self.process.output()[0] or not self.process.alive(),
                          timeout=30):
            raise AssertionError("no listener: %r" % (self.process.output(),))
        if not self.process.alive():
            raise AssertionError("node ended: %r" % (self.process.output(),))
        # node start opens the HTTP listener after the peer one.
        if not args and not wait_for_port("127.0.0.1", self.rpc_port, timeout=30):
            raise AssertionError("no rpc listener: %r" % (self.process.output(),))
        return self.process

    @contextlib.contextmanager
    def serving(self, *args):
        process = self.start(*args)
        try:
            yield process
        finally:
            process.stop()

    def output(self):
        return self.process.output() if self.process else ("", "")

    def wait_output(self, text, stream=0, timeout=10.0):
        return wait_until(lambda: text in self.output()[stream], timeout=timeout)

    def request(self, payload, source="127.0.0.1", **kw):
        return exchange(self.p2p_port, frame(payload), source=source, **kw)

    def stop(self):
        if self.process:
            self.process.stop()

    def cleanup(self):
        self.stop()
        super().cleanup()


def genesis_only(node):
    """Gives the node its genesis chain file (node start writes it)."""
    with node.serving():
        pass
    assert node.height() == 0


def wallet_with_coins(node, blocks=3):
    """A wallet file w.json whose address mined `blocks` blocks on chain.json."""
    r = node.run("--save-wallet", "w.json")
    assert r.returncode == 0, r.stderr
    for _ in range(blocks):
        r = node.run("--mine-to-address", "w.json")
        assert r.returncode == 0, r.stderr
    return node.load_json("w.json")


def signed_transfer(node, to=None, amount=1000):
    r = node.run("--create-signed-tx", "w.json", to or address_of("receiver"), str(amount))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def mempool_ids(node):
    path = node.data("mempool.json")
    if not os.path.exists(path):
        return set()
    return set(node.load_json("mempool.json").get("transactions", {}).keys())


def wait_for(predicate, timeout=10.0):
    return wait_until(predicate, timeout=timeout, step=0.05)


__all__ = ["MAGIC", "PANIC", "TEST_MINER", "P2PNode", "FakePeer", "SILENT", "frame", "message", "compact", "header_hash", "txid",
           "block_message", "tx_message", "exchange", "genesis_only", "wallet_with_coins", "signed_transfer",
           "mempool_ids", "wait_for", "wait_for_port", "time"]
