"""The HTTP API under idle and slow connections: with a thousand
connections that never send a byte and a pool of clients that dribble their
headers, more than the connection table holds, the dashboard and a normal
client are still served; so they are beside log-in headers whose bodies come
a byte a second, or never after a 100 Continue. A full table makes room by
closing the connection that has been slowest to send what it owes (a first
byte, a header or a body), and the first byte of a request has a short
deadline of its own."""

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
# Log-in headers that owe their whole body, from addresses of their own.
OWING = 600
OWING_SOURCES = ["127.0.0.%d" % i for i in range(2, 10)]
OWING_BETWEEN = 5
OWING_REQUESTS = 30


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
        needed = max(IDLE + SLOW + REQUESTS * IDLE_BETWEEN, OWING + OWING_REQUESTS * OWING_BETWEEN) + 512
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

    def test_a_normal_client_is_served_beside_slow_and_unsent_bodies(self):
        with RpcNode() as node:
            address = (node.host, node.port)
            head = (f"POST /api/profile/login HTTP/1.1\r\nHost: {node.listen}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 29934\r\n")
            floods = {"slow body": head + "\r\n", "expect without body": head + "Expect: 100-continue\r\n\r\n"}
            figures = []
            for name, header in floods.items():
                owing = []
                opened = 0
                stop = threading.Event()

                def open_owing():
                    nonlocal opened
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    owing.append(s)
                    try:
                        s.bind((OWING_SOURCES[opened % len(OWING_SOURCES)], 0))
                        s.settimeout(10)
                        s.connect(address)
                        s.sendall(header.encode())
                        opened += 1
                    except OSError:
                        pass  # refused, or closed at once

                def drip():
                    while not stop.wait(1.0):
                        for s in list(owing):
                            try:
                                s.send(b"{")
                            except OSError:
                                pass  # closed to make room

                dripper = threading.Thread(target=drip) if name == "slow body" else None
                results = []
                try:
                    for _ in range(OWING):
                        open_owing()
                    if dripper:
                        dripper.start()
                    for i in range(OWING_REQUESTS):
                        for _ in range(OWING_BETWEEN):
                            open_owing()
                        started = time.monotonic()
                        conn = node.connection(timeout=5)
                        try:
                            if i % 3 == 2:  # a body of its own to send
                                status, _, _ = node.request("POST", "/submit-tx", body=b"{}", conn=conn,
                                                            headers={"Content-Type": "application/json"})
                            else:
                                status, _, _ = node.request("GET", "/api/status" if i % 3 else "/", conn=conn)
                        except OSError as e:
                            status = repr(e)
                        finally:
                            conn.close()
                        results.append((status, time.monotonic() - started))
                finally:
                    stop.set()
                    if dripper:
                        dripper.join()
                    for s in owing:
                        s.close()
                # Being served is what holds; the figures are for the reader.
                self.assertGreater(opened, OWING, name)
                self.assertEqual([s for s, _ in results], [200] * OWING_REQUESTS, name)
                latencies = sorted(t for _, t in results)
                p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
                figures.append(f"{name}: p50 {latencies[len(latencies) // 2] * 1000:.0f} ms, "
                               f"p99 {p99 * 1000:.0f} ms")
            print(f"served {OWING_REQUESTS} of {OWING_REQUESTS} beside {OWING} and more owing log-in bodies, "
                  + "; ".join(figures))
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
