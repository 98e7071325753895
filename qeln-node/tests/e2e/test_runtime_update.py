"""The start-up update gate of qeln-node against a local manifest server."""

import http.server
import json
import os
import socket
import threading
import unittest

from qeln_harness import NodeDir, free_port, read_text, run_node

RULE = "═" * 56


class ManifestServer:
    """Serves /<name>.json from a dict; /stall accepts and never answers."""

    def __init__(self, documents):
        self.release = threading.Event()
        documents = dict(documents)
        release = self.release

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/stall":
                    release.wait(30)
                    return
                body = documents.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class UpdateGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ManifestServer({
            "/newer.json": {"latest_version": "0.4.6", "download_url": "https://example.org/get", "notes": "fixes"},
            "/no-notes.json": {"latest_version": "v1", "download_url": "https://example.org/v1"},
            "/same.json": {"latest_version": "0.4.5", "download_url": "https://example.org/get"},
            "/null-notes.json": '{"latest_version":"9.0.0","download_url":"u","notes":null}',
        })

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def run_gate(self, url, d):
        cfg = d.write_config(node={"update_check_enabled": True, "update_check_url": url})
        return run_node(["--config", cfg, "--peers"], cwd=d.path, timeout=40)

    def test_newer_release_refuses_to_start(self):
        with NodeDir() as d:
            r = self.run_gate(self.server.url("/newer.json"), d)
            self.assertEqual(r.returncode, 75)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr, "\n".join([
                RULE, " QELN GÜNCELLEME GEREKLİ", RULE,
                " Mevcut sürüm : 0.4.5", " Yeni sürüm   : 0.4.6", " İndirme      : https://example.org/get",
                " Notlar       : fixes", RULE, " Node, eski sürümle başlatılmadı. Lütfen güncelleyin.", ""]))
            log = read_text(os.path.join(d.data_dir, "node.log"))
            self.assertIn("] [node] update required at startup | current=0.4.5 latest=0.4.6 "
                          "download=https://example.org/get\n", log)

    def test_box_without_notes(self):
        with NodeDir() as d:
            r = self.run_gate(self.server.url("/no-notes.json"), d)
            self.assertEqual(r.returncode, 75)
            self.assertNotIn("Notlar", r.stderr)
            self.assertIn(" Yeni sürüm   : v1\n", r.stderr)

    def test_no_update_or_no_information_lets_the_node_start(self):
        closed = f"http://127.0.0.1:{free_port()}/update.json"
        for url in (self.server.url("/same.json"), self.server.url("/null-notes.json"),
                    self.server.url("/missing.json"), closed):
            with NodeDir() as d:
                r = self.run_gate(url, d)
                self.assertEqual(r.returncode, 0, (url, r.stderr))
                self.assertEqual(r.stdout, "Known peers: 0\n", url)
                self.assertNotIn("GÜNCELLEME", r.stderr, url)

    def test_stalled_server_does_not_block_start_up_past_the_deadline(self):
        with NodeDir() as d:
            r = self.run_gate(self.server.url("/stall"), d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "Known peers: 0\n")
            self.assertLess(r.seconds, 16)

    def test_disabled_check_sends_no_request(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(0.2)
            with NodeDir() as d:
                url = f"http://127.0.0.1:{listener.getsockname()[1]}/update.json"
                cfg = d.write_config(node={"update_check_enabled": False, "update_check_url": url})
                r = run_node(["--config", cfg, "--peers"], cwd=d.path)
                self.assertEqual(r.returncode, 0)
            with self.assertRaises(socket.timeout):
                listener.accept()


if __name__ == "__main__":
    unittest.main()
