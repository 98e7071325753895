"""Request guards of the HTTP API seen from a client: content type, body
sizes, public read-only mode with its cross-origin headers, and refusal of
cross-site and rebound requests."""

import socket
import unittest

from http_harness import RpcNode, split_reply

FORBIDDEN_RO = b'{"error":"this RPC is running in public read-only mode; endpoint not allowed"}'
JSON = {"Content-Type": "application/json"}


class PrivateServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = RpcNode()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_json_routes_need_the_json_media_type(self):
        cases = [None, "text/plain", "text/plain;x=application/json", "application/jsonx", "multipart/form-data"]
        for content_type in cases:
            with self.subTest(content_type):
                headers = {"Content-Type": content_type} if content_type else {}
                status, h, body = self.node.request("POST", "/api/profile/login", headers, b"{}")
                self.assertEqual((status, body), (400, b'{"error":"content-type must be application/json"}'))
                self.assertEqual(h["content-type"], "application/json")
        # The media type with parameters passes this guard.
        status, _, _ = self.node.request("POST", "/api/profile/login",
                                         {"Content-Type": "Application/JSON; charset=utf-8"}, b"{}")
        self.assertNotEqual(status, 400)

    def test_a_declared_length_over_65536_is_refused_before_the_body(self):
        port = self.node.port
        head = (f"POST /api/profile/import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Content-Type: application/json\r\nContent-Length: 65537\r\n\r\n").encode()
        raw, closed = self.node.raw(head)
        line, headers, body = split_reply(raw)
        self.assertEqual(line, "HTTP/1.1 413 Payload Too Large")
        self.assertEqual(body, b'{"error":"request body too large"}')
        self.assertTrue(closed)

    def test_a_body_over_32768_is_refused_while_it_is_read(self):
        status, _, body = self.node.request("POST", "/api/profile/import", JSON, b"x" * 40000)
        self.assertEqual((status, body), (413, b'{"error":"request body exceeded limit"}'))

    def test_cross_site_and_rebound_requests_are_refused(self):
        port = self.node.port
        cases = [
            ({"Origin": "http://evil.example"}, b'{"error":"cross-origin request refused"}'),
            ({"Origin": "null"}, b'{"error":"cross-origin request refused"}'),
            ({"Host": f"evil.example:{port}"}, b'{"error":"host not allowed"}'),
            ({"Host": "127.0.0.1"}, b'{"error":"host not allowed"}'),
        ]
        for extra, reply in cases:
            for method, path in [("POST", "/api/profile/login"), ("GET", "/api/status")]:
                with self.subTest(extra=extra, path=path):
                    status, h, body = self.node.request(method, path, dict(JSON, **extra), b"{}")
                    self.assertEqual((status, body), (403, reply))
        # The node's own pages, by any of its names, pass.
        for origin in (f"http://127.0.0.1:{port}", f"http://localhost:{port}"):
            status, _, _ = self.node.request("GET", "/api/status", {"Origin": origin})
            self.assertEqual(status, 200)
        status, _, _ = self.node.request("GET", "/api/status", {"Host": f"localhost:{port}"})
        self.assertEqual(status, 200)

    def test_no_cross_origin_headers_outside_read_only_mode(self):
        for method, path in [("GET", "/api/status"), ("OPTIONS", "/api/status")]:
            _, headers, _ = self.node.request(method, path)
            self.assertNotIn("access-control-allow-origin", headers)


class ReadOnlyMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = RpcNode(overrides={"rpc": {"public_read_only": True}})

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_loopback_bind_prints_no_notice_but_filters(self):
        out, err = self.node.output()
        self.assertNotIn("Public read-only mode aktif", out)
        self.assertNotIn("UYARI", err)

    def test_refused_routes_get_403_without_cross_origin_headers(self):
        for method, path in [("GET", "/peers"), ("GET", "/mempool/txs"), ("GET", "/block/0"), ("HEAD", "/status"),
                             ("POST", "/api/explorer/blocks"), ("POST", "/api/profile/login"),
                             ("GET", "/api/wallet/x"), ("PUT", "/api/status")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.node.request(method, path, JSON)
                self.assertEqual(status, 403)
                if method != "HEAD":
                    self.assertEqual(body, FORBIDDEN_RO)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertNotIn("access-control-allow-origin", headers)
                self.assertNotIn("access-control-allow-methods", headers)

    def test_allowed_routes_and_options_carry_the_cross_origin_headers(self):
        cases = [("GET", "/api/status", 200), ("GET", "/height", 200), ("GET", "/api/explorer/blocks", 200),
                 ("GET", "/api/explorer/tx/", 200), ("GET", "/api/supply", 404), ("OPTIONS", "/peers", 200),
                 ("OPTIONS", "/anything", 200)]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.node.request(method, path, {"Origin": "http://explorer.example"})
                self.assertEqual(status, expected)
                self.assertEqual(headers.get("access-control-allow-origin"), "*")
                self.assertEqual(headers.get("access-control-allow-methods"), "GET, OPTIONS")
                if method == "OPTIONS":
                    self.assertEqual(body, b"{}")


if __name__ == "__main__":
    unittest.main()
