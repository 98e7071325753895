"""The listener under floods: idle connections by the thousand and a pool of
slow senders must not keep a normal peer out: every one of its pings is
answered. (How fast is the benchmarks' business.) The clients use 127.x
source addresses of their own."""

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
                # scored as the time-out itself would be, so the address ends
                # up banned.
                self.assertIn("peer=127.0.2.1 score=-1 reason=framed read failed: early eof", out)
                self.assertIn("banned peer rejected: 127.0.2.1", err)
                self.assertIn("idle inbound connection closed for a new one: max_peers=32 reached", err)
                self.assertIn("inbound connection refused: max_loopback_connections_per_address=8 reached | "
                              "peer=127.0.2.1", err)


if __name__ == "__main__":
    unittest.main()
