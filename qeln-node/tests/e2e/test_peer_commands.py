"""Single-request peer commands (--hello, --ping, --getheaders, --getblock)
against a fake peer."""

import json
import os
import shutil
import unittest

from p2p_support import MAGIC, PANIC, SILENT, FakePeer, block_message, frame, header_hash, message
from qeln_harness import NodeDir, free_port, read_text, run_node

class PeerCommands(unittest.TestCase):
    def node(self, d, *args, **overrides):
        cfg = d.write_config(**overrides)
        return run_node(["--config", cfg, *args], cwd=d.path, env={"QELN_LOG_DIR": d.file("logs")})

    def test_ping_prints_the_pong(self):
        pong = frame(message("Pong", nonce=42))
        with NodeDir() as d, FakePeer(lambda req: pong) as peer:
            r = self.node(d, "--ping", peer.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "peer pong: nonce=42\n")
            self.assertEqual(peer.requests, [(MAGIC, '{"Ping":{"network_magic":1363496014,"nonce":42}}')])

    def test_hello_sends_height_and_optional_listen_address_and_prints_the_raw_reply(self):
        ack = message("HelloAck", version=1, height=9, listen_addr=None)
        with NodeDir() as d, FakePeer(lambda req: frame(ack)) as peer:
            r = self.node(d, "--hello", peer.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "Peer cevabı: " + ack + "\n")
            r = self.node(d, "--hello", peer.address, "192.0.2.7:28333")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.node(d, "--mine-once", "chain.json").returncode, 0)
            self.assertEqual(self.node(d, "--hello", peer.address).returncode, 0)
            self.assertEqual([req for _, req in peer.requests], [
                '{"Hello":{"network_magic":1363496014,"version":1,"height":0,"listen_addr":null}}',
                '{"Hello":{"network_magic":1363496014,"version":1,"height":0,"listen_addr":"192.0.2.7:28333"}}',
                '{"Hello":{"network_magic":1363496014,"version":1,"height":1,"listen_addr":null}}'])

    def test_text_from_the_peer_is_printed_with_control_characters_escaped(self):
        with NodeDir() as d, FakePeer(lambda req: frame("evil\x1b[2J\nline")) as peer:
            r = self.node(d, "--hello", peer.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "Peer cevabı: evil\\x1B[2J\\x0Aline\n")
            r = self.node(d, "--ping", peer.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("peer response parse failed: "), r.stdout)
            self.assertNotIn("\x1b", r.stdout)

    def test_getheaders_sends_the_local_locator(self):
        page = message("Headers", heights=[1, 2], common_ancestor_hash="aa", common_ancestor_height=0,
                       headers=[{"height": 1, "hash": "b1", "prev_hash": "aa", "timestamp": 1, "difficulty": 4,
                                 "cumulative_work": 33},
                                {"height": 2, "hash": "b2", "prev_hash": "b1", "timestamp": 2, "difficulty": 4,
                                 "cumulative_work": 340282366920938463463374607431768211455}])
        with NodeDir() as d, FakePeer(lambda req: frame(page)) as peer:
            r = self.node(d, "--getheaders", peer.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "peer sent 2 headers (1..2) ancestor=0 (aa) tip_hash=b2 "
                                       "tip_work=340282366920938463463374607431768211455\n")
            self.assertEqual(peer.requests[0][1], '{"GetHeaders":{"network_magic":1363496014,"from_height":0,'
                                                  '"locator_hashes":[],"max_headers":2048}}')
            # With a chain file of three blocks the locator names them, tip first.
            self.assertEqual(self.node(d, "--mine-once", "chain.json").returncode, 0)
            self.assertEqual(self.node(d, "--mine-once", "chain.json").returncode, 0)
            blocks = json.loads(read_text(os.path.join(d.data_dir, "chain.json")))["blocks"]
            r = self.node(d, "--getheaders", peer.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            sent = json.loads(peer.requests[1][1])["GetHeaders"]
            self.assertEqual(sent["locator_hashes"], [header_hash(b["header"]) for b in reversed(blocks)])

    def chains(self, d):
        """A chain of 3 blocks in the data folder, and one block more elsewhere."""
        self.assertEqual(self.node(d, "--mine-once", "chain.json").returncode, 0)
        self.assertEqual(self.node(d, "--mine-once", "chain.json").returncode, 0)
        chain_file = os.path.join(d.data_dir, "chain.json")
        shutil.copy(chain_file, d.file("short.json"))
        self.assertEqual(self.node(d, "--mine-once", "chain.json").returncode, 0)
        longer = json.loads(read_text(chain_file))
        shutil.copy(d.file("short.json"), chain_file)
        return chain_file, longer["blocks"][3]

    def test_getblock_imports_a_checked_block(self):
        with NodeDir() as d:
            chain_file, block = self.chains(d)
            with FakePeer(lambda req: frame(block_message(block))) as peer:
                r = self.node(d, "--getblock", peer.address, "+3")
            self.assertEqual(r.returncode, 0, r.stderr)
            h = header_hash(block["header"])
            self.assertEqual(r.stdout.splitlines(), [
                "peer block: height=3 hash=%s tx_count=1 data_present=true data_size=%d"
                % (h, len(json.dumps(block, separators=(",", ":"), ensure_ascii=False).encode())),
                "✓ Gelen block doğrulandı.",
                "✓ Gelen block parse edildi: height=3 hash=%s tx_count=1" % h,
                "✓ Gelen block local chain içine import edildi."])
            self.assertEqual(peer.requests[0][1],
                             '{"GetBlock":{"network_magic":1363496014,"height":3,"expected_hash":null}}')
            self.assertEqual(len(json.loads(read_text(chain_file))["blocks"]), 4)

    def test_getblock_never_imports_a_block_that_fails_the_checks(self):
        with NodeDir() as d:
            chain_file, block = self.chains(d)
            before = read_text(chain_file)
            upper = header_hash(block["header"]).upper()
            with FakePeer(lambda req: frame(block_message(block, hash=upper))) as peer:
                r = self.node(d, "--getblock", peer.address, "3")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("✗ Gelen block doğrulanamadı: block hash mismatch: expected=" + upper, r.stderr)
            self.assertIn("✗ Gelen block parse edilemedi: block hash mismatch", r.stderr)
            self.assertIn("ℹ Gelen block local chain'e eklenmedi: block hash mismatch", r.stdout)
            self.assertEqual(read_text(chain_file), before)

    def test_getblock_without_a_chain_file_only_reports(self):
        with NodeDir() as d:
            _, block = self.chains(d)
            os.remove(os.path.join(d.data_dir, "chain.json"))
            with FakePeer(lambda req: frame(block_message(block))) as peer:
                r = self.node(d, "--getblock", peer.address, "3")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(r.stdout.splitlines()), 3)
            self.assertFalse(os.path.exists(os.path.join(d.data_dir, "chain.json")))

    def test_bad_height_panics_before_connecting(self):
        with NodeDir() as d, FakePeer(lambda req: b"") as peer:
            for height in ("-1", "", "1a", "18446744073709551616"):
                r = self.node(d, "--getblock", peer.address, height)
                self.assertEqual(r.returncode, PANIC, height)
                self.assertIn("Geçersiz block yüksekliği", r.stderr)
            self.assertEqual(peer.requests, [])

    def test_transport_failures_reach_the_console_and_panic(self):
        pong = message("Pong", nonce=42)
        cases = [
            (frame(pong, magic=0x54455354), "Ping gönderilemedi: frame network magic mismatch: "
                                            "expected=1363496014 got=1413829460"),
            (frame("", length=0), "Ping gönderilemedi: p2p frame payload length cannot be zero"),
            (frame("", length=4194305), "Ping gönderilemedi: p2p frame payload too large: size=4194305 max=4194304"),
            (frame(b"\xff\xfe"), "Ping gönderilemedi: frame payload utf8 invalid: "),
            (b"QELN", "Ping gönderilemedi: early eof"),
            (SILENT, "Ping gönderilemedi: p2p frame read timeout"),
        ]
        with NodeDir() as d:
            for reply, error in cases:
                with FakePeer(lambda req, reply=reply: reply) as peer:
                    r = self.node(d, "--ping", peer.address, p2p={"read_timeout_ms": 300})
                self.assertEqual(r.returncode, PANIC, (error, r.stderr))
                self.assertIn(error, r.stderr)
                self.assertEqual(r.stdout, "")
            self.assertIn("panic captured: ", read_text(d.file("logs", "crash.log")))

    def test_unreachable_and_onion_peers(self):
        with NodeDir() as d:
            r = self.node(d, "--hello", "127.0.0.1:%d" % free_port())
            self.assertEqual(r.returncode, PANIC)
            self.assertIn("Hello mesajı gönderilemedi: Connection refused", r.stderr)
            r = self.node(d, "--getheaders", "abcdefgh.onion:28333")
            self.assertEqual(r.returncode, PANIC)
            self.assertIn("GetHeaders mesajı gönderilemedi: abcdefgh.onion:28333 is an onion address but no Tor "
                          "SOCKS proxy is configured (QELN_TOR_SOCKS_ADDR not set)", r.stderr)


if __name__ == "__main__":
    unittest.main()
