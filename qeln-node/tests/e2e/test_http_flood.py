"""The HTTP API under idle and slow connections: with a thousand
connections that never send a byte and a pool of clients that dribble their
headers, more than the connection table holds, the dashboard and a normal
client are still served. A full table makes room by closing the oldest
connection that has sent nothing (else the one longest on an unfinished
header), and the first byte of a request has a short deadline of its own."""

import resource
import socket
import threading
import time
import unittest

from http_harness import RpcNode

IDLE = 1000
SLOW = 600  # more than the table's 512 slots on their own
REQUESTS = 40
# Fresh idle connections opened before each request, so the table is full
# of silent clients whenever the normal one connects.
IDLE_BETWEEN = 50


def raise_open_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return True
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


class Floods(unittest.TestCase):
    def setUp(self):
        # The client's sockets and, inherited, the node's.
        needed = IDLE + SLOW + REQUESTS * IDLE_BETWEEN + 512
        if not raise_open_file_limit(needed):
            self.skipTest("the open-file limit is too low for the flood")

    def test_the_dashboard_is_served_while_idle_and_slow_clients_hold_sockets(self):
        with RpcNode() as node:
            address = (node.host, node.port)
            held = []
            stop = threading.Event()
            dribbler = None
            try:
                slow = []
                for _ in range(SLOW):
                    s = socket.create_connection(address, timeout=10)
                    s.sendall(f"GET /api/status HTTP/1.1\r\nHost: {node.listen}\r\n".encode())
                    slow.append(s)
                held += slow

                def dribble():
                    while not stop.wait(1.0):
                        for s in slow:
                            try:
                                s.send(b"X-Slow: 1\r\n")
                            except OSError:
                                pass  # closed to make room

                dribbler = threading.Thread(target=dribble)
                dribbler.start()
                for _ in range(IDLE):
                    held.append(socket.create_connection(address, timeout=10))

                served = []
                latencies = []
                for i in range(REQUESTS):
                    for _ in range(IDLE_BETWEEN):
                        held.append(socket.create_connection(address, timeout=10))
                    path = "/" if i % 2 else "/api/status"
                    started = time.monotonic()
                    status, _, body = node.request("GET", path)
                    latencies.append(time.monotonic() - started)
                    served.append((path, status, body[:60]))
            finally:
                stop.set()
                if dribbler:
                    dribbler.join()
                for s in held:
                    s.close()
            # Being served is what holds; the figures are for the reader.
            self.assertEqual([s for _, s, _ in served], [200] * REQUESTS, served)
            self.assertTrue(all(b.lower().startswith(b"<!doctype html") for p, _, b in served if p == "/"), served)
            latencies.sort()
            print(f"served {len(served)} of {REQUESTS} beside {IDLE} idle and {SLOW} slow connections: "
                  f"p50 {latencies[len(latencies) // 2] * 1000:.0f} ms, max {latencies[-1] * 1000:.0f} ms")
            self.assertTrue(node.node.alive())

    def test_a_connection_that_sends_nothing_is_closed_before_the_header_deadline(self):
        with RpcNode() as node:
            # The header deadline is 30 s; a silent client is let go well
            # before it, without a reply and without an error line.
            with socket.create_connection((node.host, node.port), timeout=25) as s:
                self.assertEqual(s.recv(1), b"")
            self.assertNotIn("RPC connection error", node.output()[1])


if __name__ == "__main__":
    unittest.main()
