"""The node's HTTP server: banner and route list, binds, unknown routes, the
global limit, connection handling and bad input."""

import json
import os
import socket
import time
import unittest

from http_harness import BANNER, RpcNode, split_reply
from qeln_harness import BackgroundNode, NodeDir, read_text, wait_until

ROUTE_LINES = [
    "  GET /height", "  GET /status", "  GET /supply", "  GET /peers", "  GET /mempool", "  GET /mempool/txs",
    "  GET /block/<height>", "  GET /balance/<address>", "  GET /tx/<txid>", "  GET /block/<height>/txs",
    "  GET /utxos/<address>", "  POST /submit-tx", "  GET /mempool/tx/<txid>", "  GET /dashboard", "  GET /api/status",
    "  GET /api/admin/local-chain-diagnostic", "  POST /api/admin/reset-local-testnet-chain", "  GET /api/blocks",
    "  GET /api/explorer/blocks", "  GET /api/explorer/block/<height-or-hash>", "  GET /api/explorer/tx/<txid>",
    "  GET /api/explorer/address/<address>", "  GET /api/profile/status", "  POST /api/profile/signup",
    "  POST /api/profile/login", "  POST /api/profile/recovery-login", "  POST /api/profile/private-key-login",
    "  POST /api/profile/logout", "  POST /api/profile/export-key", "  POST /api/profile/export-recovery",
    "  POST /api/profile/export", "  POST /api/profile/import", "  POST /api/profile/change-password",
    "  POST /api/profile/send-tx", "  GET /api/wallet/<address>", "  GET /api/wallet-activity/<address>",
    "  GET /api/address/<address>", "  POST /api/mine-one", "  GET /api/mempool", "  POST /api/create-wallet",
    "  POST /api/send-tx",
]
READ_ONLY_NOTICE = ("  Public read-only mode aktif: yalnizca explorer/status GET endpoint'leri CORS ile aciktir; "
                    "wallet/admin/mining endpoint'leri 403 doner.")
NOT_FOUND = b'{"error":"not found"}'


def banner_lines(out):
    """The banner line and what follows it on standard output."""
    lines = out.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(BANNER))
    return lines[start:]


class Banner(unittest.TestCase):
    def test_default_start_prints_the_banner_and_the_served_routes(self):
        with RpcNode() as node:
            wait_until(lambda: node.output()[0].count("\n  ") >= len(ROUTE_LINES))
            out, err = node.output()
            self.assertTrue(out.startswith("Komut verilmedi. Config RPC+P2P adresleri ile baslatiliyor: "
                                           f"rpc={node.listen} p2p="), out)
            self.assertEqual(banner_lines(out)[:len(ROUTE_LINES) + 2],
                             [f"{BANNER}{node.listen}"] + ROUTE_LINES + [""])
            self.assertNotIn("UYARI", err)

    def test_rpc_command_serves_alone_without_writing_a_chain(self):
        with RpcNode(args=["--rpc", "{rpc}"]) as node:
            out, _ = node.output()
            self.assertTrue(out.startswith(f"{BANNER}{node.listen}\n"), out)
            status, body = node.json("/api/status")
            self.assertEqual(status, 200)
            self.assertEqual([k for k, _ in body], ["error"])
            self.assertTrue(dict(body)["error"].startswith("chain load failed: "), body)
            self.assertFalse(os.path.exists(node.data("chain.json")))

    def test_public_binds_serve_read_only_and_say_so(self):
        cases = [
            # (bind, client host, configured flag, notice on stdout, forced-mode warning on stderr)
            ("0.0.0.0", "127.0.0.1", True, True, False),
            ("0.0.0.0", "127.0.0.1", False, True, True),
            ("[::]", "::1", False, True, True),
        ]
        for bind, host, flag, notice, warning in cases:
            with self.subTest(bind=bind, flag=flag), \
                    RpcNode(host=host, bind=bind, overrides={"rpc": {"public_read_only": flag}}) as node:
                out, err = node.output()
                lines = banner_lines(out)
                self.assertEqual(lines[0], f"{BANNER}{node.listen}")
                self.assertEqual(lines[1] == READ_ONLY_NOTICE, notice, lines[:3])
                self.assertEqual(lines[2:2 + len(ROUTE_LINES)], ROUTE_LINES)
                self.assertEqual("UYARI: RPC loopback disi" in err, warning, err)
                self.assertEqual(node.request("GET", "/peers")[0], 403)
                status, headers, _ = node.request("GET", "/api/status")
                self.assertEqual((status, headers.get("access-control-allow-origin")), (200, "*"))

    def test_ipv6_any_bind_is_ipv6_only(self):
        with RpcNode(host="::1", bind="[::]") as node:
            reply, _ = node.raw(f"GET /height HTTP/1.1\r\nHost: [::1]:{node.port}\r\nConnection: close\r\n\r\n".encode(),
                                family=socket.AF_INET6)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", node.port), timeout=2).close()

    def test_a_port_in_use_ends_the_node_before_any_banner(self):
        with NodeDir() as d, socket.socket() as holder:
            holder.bind(("127.0.0.1", d.rpc_port))
            holder.listen(1)
            cfg = d.write_config()
            with BackgroundNode(["--config", cfg], cwd=d.path) as node:
                self.assertEqual(node.wait(30), 101)
                out, err = node.output()
                self.assertNotIn("RPC server", out)
                self.assertIn("Node baslatilamadi", err + read_text(os.path.join(d.data_dir, "crash.log")))


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = RpcNode()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_unknown_routes_are_404(self):
        conn = self.node.connection()
        for method, path in [("POST", "/"), ("GET", "/dashboard/x"), ("GET", "/nope"), ("GET", "/Status"), ("POST", "/status"),
                             ("OPTIONS", "/status"), ("GET", "/api/profile/login"), ("DELETE", "/api/status"),
                             ("GET", "/api/supply"), ("GET", "/status/")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.node.request(method, path, conn=conn)
                self.assertEqual((status, body), (404, NOT_FOUND))
                self.assertEqual(headers["content-type"], "application/json")
                self.assertNotIn("access-control-allow-origin", headers)
        conn.close()

    def test_query_strings_are_ignored(self):
        a = self.node.request("GET", "/height?x=1&y=%ZZ")
        b = self.node.request("GET", "/height")
        self.assertEqual((a[0], a[2]), (b[0], b[2]))

    def test_hand_written_request_with_connection_close(self):
        req = f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{self.node.port}\r\nConnection: close\r\n\r\n"
        raw, closed = self.node.raw(req.encode())
        self.assertTrue(closed, "the server kept the connection open")
        line, headers, body = split_reply(raw)
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertNotIn("transfer-encoding", headers)
        self.assertEqual(json.loads(body)["height"], 0)

    def test_requests_on_one_connection_are_answered_in_order(self):
        conn = self.node.connection()
        paths = ["/height", "/nope", "/supply", "/api/status", "/height"]
        replies = [self.node.request("GET", p, conn=conn) for p in paths]
        conn.close()
        self.assertEqual([r[0] for r in replies], [200, 404, 200, 200, 200])
        self.assertIn(b"max_supply", replies[2][2])

    def test_bad_input_gets_4xx_or_a_closed_connection(self):
        port = self.node.port
        cases = {
            "garbage": b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + os.urandom(64),
            "no version": b"GET /height\r\n\r\n",
            "bad method": b"G@T /height HTTP/1.1\r\n\r\n",
            "huge header": b"GET /height HTTP/1.1\r\nX-A: " + b"a" * 100_000 + b"\r\n\r\n",
            "many headers": b"GET /height HTTP/1.1\r\n" + b"X-A: b\r\n" * 5000 + b"\r\n",
            "long target": b"GET /" + b"a" * 40_000 + b" HTTP/1.1\r\n\r\n",
            "invalid utf-8 path": b"GET /tx/\xff\xfe\xc3 HTTP/1.1\r\nConnection: close\r\n\r\n",
            "utf-8 path": "GET /tx/é HTTP/1.1\r\nConnection: close\r\n\r\n".encode(),
            "nul in path": b"GET /tx/\x00 HTTP/1.1\r\nConnection: close\r\n\r\n",
            "bad length": b"POST /submit-tx HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
            "two lengths": b"POST /submit-tx HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "bare lf": b"GET /height HTTP/1.1\nConnection: close\n\n",
            "http/2 preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
            "percent target": f"GET /api/explorer/tx/%22%5C HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                              "Connection: close\r\n\r\n".encode(),
        }
        for name, data in cases.items():
            with self.subTest(name):
                raw, closed = self.node.raw(data, timeout=5)
                if raw:
                    line, headers, body = split_reply(raw)
                    code = int(line.split(" ")[1])
                    self.assertTrue(400 <= code < 500 or (name == "percent target" and code == 200), line)
                    json.loads(body.decode("utf-8"))  # still valid JSON
                else:
                    self.assertTrue(closed, "neither a reply nor a close")
        self.assertTrue(self.node.node.alive())
        self.assertEqual(self.node.request("GET", "/height")[0], 200)
        self.assertIn("RPC connection error: ", self.node.output()[1])

    def test_a_slow_client_does_not_hold_up_others(self):
        with socket.create_connection(("127.0.0.1", self.node.port)) as slow:
            slow.sendall(b"GET /height HTTP/1.1\r\nHost: 127.0.0.1")
            start = time.monotonic()
            for _ in range(3):
                self.assertEqual(self.node.request("GET", "/height")[0], 200)
            self.assertLess(time.monotonic() - start, 5)


class GlobalLimit(unittest.TestCase):
    def test_the_241st_quick_request_of_an_address_is_refused_once(self):
        with RpcNode() as node:
            conn = node.connection()
            replies = [node.request("GET", "/nope", conn=conn) for _ in range(241)]
            conn.close()
            refused = [i for i, r in enumerate(replies) if r[0] == 429]
            self.assertEqual(refused, [240])
            self.assertEqual(replies[240][2], b'{"error":"global rate limit exceeded"}')
            self.assertEqual(replies[240][1]["content-type"], "application/json")


if __name__ == "__main__":
    unittest.main()
