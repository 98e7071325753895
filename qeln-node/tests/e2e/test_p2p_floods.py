"""The listener under floods: idle connections by the thousand, a pool of
slow senders, and peers dripping their frames a byte at a time must not keep
a normal peer out: every one of its pings is answered. (How fast is the
benchmarks' business.) The clients use 127.x source addresses of their
own."""

import selectors
import socket
import threading
import time
import unittest

from p2p_support import P2PNode, exchange, frame, message


class Pool:
    """Keeps `size` connections open from the given source addresses, each
    sending `prefix` once and, with `close_after` seconds, closing itself
    then; one that is closed is opened again at once."""

    def __init__(self, port, sources, size, prefix=b"", close_after=None):
        self.port, self.sources, self.size, self.prefix = port, sources, size, prefix
        self.close_after = close_after
        self.opened_at = {}
        self.selector = selectors.DefaultSelector()
        self.opened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((self.sources[self.opened % len(self.sources)], 0))
            s.connect(("127.0.0.1", self.port))
            if self.prefix:
                s.sendall(self.prefix)
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.opened += 1
        self.opened_at[s] = time.monotonic()
        self.selector.register(s, selectors.EVENT_READ)

    def _close(self, s):
        self.selector.unregister(s)
        self.opened_at.pop(s, None)
        s.close()

    def _run(self):
        while len(self.selector.get_map()) < self.size and not self.stopping.is_set():
            self._open_one()
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.05):
                try:
                    closed = key.fileobj.recv(4096) == b""
                except OSError:
                    closed = True
                if closed:
                    self._close(key.fileobj)
            if self.close_after is not None:
                now = time.monotonic()
                for s in [s for s, at in self.opened_at.items() if now - at >= self.close_after]:
                    self._close(s)
            while len(self.selector.get_map()) < self.size and not self.stopping.is_set():
                self._open_one()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=30)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


class Drip:
    """Keeps `size` connections from the given source addresses, each
    sending `data` one byte every `interval` seconds; one that is closed is
    opened again at the next byte."""

    def __init__(self, port, sources, size, data, interval):
        self.port, self.sources, self.size, self.data, self.interval = port, sources, size, data, interval
        self.sent = {}  # socket -> bytes sent
        self.opened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((self.sources[self.opened % len(self.sources)], 0))
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
        except OSError:
            s.close()
            return
        self.opened += 1
        self.sent[s] = 0

    def _run(self):
        while not self.stopping.is_set():
            for s, n in list(self.sent.items()):
                try:
                    if s.send(self.data[n:n + 1]) != 1:
                        raise OSError
                    self.sent[s] = n + 1
                except OSError:
                    s.close()  # closed for room, or at its deadline
                    del self.sent[s]
            while len(self.sent) < self.size:
                before = len(self.sent)
                self._open_one()
                if len(self.sent) == before:
                    break
            self.stopping.wait(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=30)
        for s in self.sent:
            s.close()


class Floods(unittest.TestCase):
    def test_a_normal_peer_is_served_through_idle_and_slow_floods(self):
        # Test clients are all loopback: give loopback the share a remote
        # address gets, as the slow pool stands for one remote attacker.
        p2p = {"max_peers": 32, "max_loopback_connections_per_address": 8, "read_timeout_ms": 2000}
        with P2PNode(p2p=p2p) as a:
            a.mine(1)
            with a.serving():
                idle_sources = ["127.0.1.%d" % i for i in range(1, 41)]
                slow_sources = ["127.0.2.1"]
                with Pool(a.p2p_port, idle_sources, 1000) as idle, \
                        Pool(a.p2p_port, slow_sources, 32, prefix=frame(message("Ping", nonce=1))[:3],
                             close_after=1.8) as slow:
                    time.sleep(2.5)  # both pools full and churning
                    missed = []
                    for n in range(60):
                        reply = exchange(a.p2p_port, frame(message("Ping", nonce=n)), source="127.0.3.1", timeout=5)
                        if reply != message("Pong", nonce=n):
                            missed.append(n)
                        time.sleep(0.05)
                    self.assertGreater(idle.opened, 1000, "the idle pool kept the node busy")
                    self.assertGreater(slow.opened, 8)
                out, err = a.output()
                self.assertEqual(missed, [], [line for line in err.splitlines() if "127.0.3.1" in line])
                # Three bytes, then a close just before the read time-out:
                # each such connection is either closed for room first (it is
                # older than the idle pool's churn) or scored at its close as
                # the time-out itself would be; none keeps its place.
                closed_for_room = "slow inbound connection closed for a new one: max_peers=32 reached | peer=127.0.2.1"
                scored = "peer=127.0.2.1 score=-1 reason=framed read failed: early eof"
                self.assertTrue(closed_for_room in err or scored in out, (out[-2000:], err[-2000:]))
                self.assertIn("idle inbound connection closed for a new one: max_peers=32 reached", err)

    def test_a_normal_peer_is_served_while_peers_drip_their_frames(self):
        # 64 connections, each dripping a Ping a byte every 0.5 s from eight
        # addresses of its own (within the loopback share), twice max_peers.
        with P2PNode(p2p={"max_peers": 32}) as a:
            a.mine(1)
            with a.serving():
                sources = ["127.0.4.%d" % i for i in range(1, 9)]
                with Drip(a.p2p_port, sources, 64, frame(message("Ping", nonce=1)), 0.5) as drip:
                    time.sleep(1.5)  # every place taken by a dripping frame
                    missed = []
                    for n in range(40):
                        reply = exchange(a.p2p_port, frame(message("Ping", nonce=n)), source="127.0.3.1", timeout=5)
                        if reply != message("Pong", nonce=n):
                            missed.append(n)
                        time.sleep(0.05)
                    self.assertGreaterEqual(drip.opened, 64)
                out, err = a.output()
                self.assertEqual(missed, [], [line for line in err.splitlines() if "127.0.3.1" in line])
                self.assertIn("slow inbound connection closed for a new one: max_peers=32 reached | peer=127.0.4.", err)


if __name__ == "__main__":
    unittest.main()
