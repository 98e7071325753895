"""A running node whose state files are no regular files (a link to
/dev/zero, a FIFO, a folder) or are far too large: it starts, reports each
load error and answers every request at once; nothing that is no regular
file is moved aside. Commands given such a file fail at once too."""

import http.client
import json
import os
import resource
import stat
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from qeln_harness import NodeDir, run_node

STATE_FILES = ["chain.json", "mempool.json", "orphans.json", "known_peers.json", "peer_reputation.json",
               "profile.json"]
# The readers' caps (ledger/files.h): the chain's; what the pool's default limits and the
# orphan store's limits allow (ledger/mempool.h, p2p/orphans.h); the small files.
LARGE_CAP = 8 << 30
MEMPOOL_CAP = 4 * 33554432 + 20000 * 1024 + (1 << 20)
ORPHANS_CAP = 3 * (64 << 20) + 2048 * 4096 + (1 << 20)
SMALL_CAP = 256 << 20
CAPS = {"chain.json": LARGE_CAP, "mempool.json": MEMPOOL_CAP, "orphans.json": ORPHANS_CAP}


def make(kind, path, cap):
    if kind == "device link":
        os.symlink("/dev/zero", path)
    elif kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "folder":
        os.mkdir(path)
    else:  # sparse, one byte past the cap
        with open(path, "wb") as f:
            f.truncate(cap + 1)


def file_type(path):
    if not os.path.lexists(path):
        return "missing"
    mode = os.lstat(path).st_mode
    return "link" if stat.S_ISLNK(mode) else "fifo" if stat.S_ISFIFO(mode) else \
        "folder" if stat.S_ISDIR(mode) else "file"


EXPECTED = {
    "device link": "not a regular file (character device)",
    "fifo": "not a regular file (FIFO)",
    "folder": "Is a directory (os error 21)",
    "oversized": "file too large (more than ",
}


class SpecialStateFiles(unittest.TestCase):
    def test_node_starts_and_answers_with_every_state_file_of_each_kind(self):
        for kind in ["device link", "fifo", "folder", "oversized"]:
            with self.subTest(kind=kind):
                def prepare(d):
                    for name in STATE_FILES:
                        make(kind, os.path.join(d.data_dir, name), CAPS.get(name, SMALL_CAP))

                with RpcNode(before_start=prepare) as node:
                    before = {name: file_type(node.data(name)) for name in STATE_FILES}
                    err = node.output()[1]
                    self.assertIn("Chain dosyasi yuklenemedi (chain.json): " + EXPECTED[kind], err)
                    for method, path, body in [("GET", "/api/status", None), ("GET", "/api/mempool", None),
                                               ("GET", "/peers", None),
                                               ("POST", "/api/profile/login",
                                                json.dumps({"username": "alice", "password": "pass1234"}))]:
                        conn = http.client.HTTPConnection(node.host, node.port, timeout=10)
                        try:
                            conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
                            reply = conn.getresponse()
                            text = reply.read().decode("utf-8")
                        finally:
                            conn.close()
                        self.assertIsNotNone(reply.status, path)
                        if path == "/api/profile/login":
                            self.assertEqual(json.loads(text)["error"].split(": ", 1)[0],
                                             "profile store load failed", text)
                            self.assertIn(EXPECTED[kind], text)
                    if kind != "oversized":
                        after = {name: file_type(node.data(name)) for name in STATE_FILES}
                        self.assertEqual(after, before, "no special file is moved aside")
                        self.assertEqual([n for n in os.listdir(node.dir.data_dir) if ".corrupt-" in n], [])

    def test_commands_given_a_special_file_fail_at_once(self):
        with NodeDir() as d:
            fifo = d.file("special")
            os.mkfifo(fifo, 0o600)
            result = run_node(["--config", fifo], cwd=d.path, timeout=30)
            self.assertEqual(result.returncode, 1, result)
            self.assertIn("Config yuklenemedi: config read failed (" + fifo + "): not a regular file (FIFO)",
                          result.stderr)
            cfg = d.write_config()
            # As for a wallet file that cannot be read: the command's panic.
            result = run_node(["--config", cfg, "--wallet-address", fifo], cwd=d.path, timeout=30)
            self.assertEqual(result.returncode, 101, result)
            self.assertIn("Wallet dosyası okunamadı: not a regular file (FIFO)", result.stderr)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class DamagedStateFiles(unittest.TestCase):
    def test_a_gigabyte_of_nuls_for_the_pool_is_answered_and_set_aside_under_a_memory_limit(self):
        """Far more than the pool's limits could fill: refused unread, so
        every request is answered even under a 4 GiB address-space limit,
        and the first change sets the file aside."""
        def prepare(d):
            with open(os.path.join(d.data_dir, "mempool.json"), "wb") as f:
                f.truncate(1 << 30)

        with RpcNode(before_start=prepare) as node:
            # A sanitized node maps terabytes of shadow memory: no
            # address-space limit fits it, and the rest still holds.
            if not os.environ.get("QELN_SANITIZER"):
                resource.prlimit(node.node.proc.pid, resource.RLIMIT_AS, (4 << 30, 4 << 30))
            for path in ("/api/status", "/api/mempool", "/api/status"):
                status, reply = node.json(path)
                self.assertEqual(status, 200, path)
                self.assertEqual(dict(reply)["mempool_size"], 0, path)
            api = ApiClient(node)
            mined = api.mine(api.signup("dora", "pass1234")["session_token"])
            self.assertEqual(mined.get("status"), "mined", mined)
            aside = [n for n in os.listdir(node.dir.data_dir) if n.startswith("mempool.json.corrupt-")]
            self.assertEqual(len(aside), 1, os.listdir(node.dir.data_dir))
            self.assertEqual(os.path.getsize(node.data(aside[0])), 1 << 30)
            self.assertTrue(node.node.alive())
            self.assertNotIn("panicked", node.output()[1])


if __name__ == "__main__":
    unittest.main()
