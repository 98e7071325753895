"""The serving side as a whole program: bans by address, network isolation,
bad input from peers, pushed transactions, the connection cap and listener
failures. Misbehaving clients use 127.0.0.x source addresses of their own."""

import json
import os
import socket
import threading
import time
import unittest

from p2p_support import (PANIC, P2PNode, exchange, frame, message, mempool_ids, signed_transfer, tx_message, txid,
                         wait_for, wallet_with_coins)

OTHER_MAGIC = 0x54455354


def silent_client(port, source, seconds, send=b""):
    """Connects, sends `send` and then nothing for `seconds` (a thread)."""
    def hold():
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            if send:
                s.sendall(send)
            time.sleep(seconds)
    t = threading.Thread(target=hold, daemon=True)
    t.start()
    return t


class Bans(unittest.TestCase):
    def test_three_bad_frames_ban_the_address_until_the_ban_ends(self):
        # Long enough that a loaded machine still asks within the ban.
        with P2PNode(p2p={"ban_duration_seconds": 3}) as a:
            a.mine(1)
            ping = message("Ping", nonce=3)
            with a.serving():
                for _ in range(3):
                    self.assertIsNone(exchange(a.p2p_port, b"garbage!garbage!", source="127.0.0.9"))
                self.assertTrue(a.wait_output("peer=127.0.0.9 score=-3 reason=framed read failed: "), a.output())
                self.assertIsNone(a.request(ping, source="127.0.0.9"))
                self.assertTrue(a.wait_output("banned peer rejected: 127.0.0.9\n", stream=1), a.output())
                self.assertEqual(a.request(ping, source="127.0.0.10"), message("Pong", nonce=3))
                self.assertTrue(wait_for(lambda: a.request(ping, source="127.0.0.9") is not None, timeout=10))
                # Scores are written behind the reply: wait for the file.
                scores = lambda: a.load_json("peer_reputation.json")["scores"] \
                    if os.path.exists(a.data("peer_reputation.json")) else {}
                self.assertTrue(wait_for(lambda: scores().get("127.0.0.10") == 1, timeout=5), scores())


class NetworkIsolation(unittest.TestCase):
    def test_a_node_of_another_network_is_refused(self):
        with P2PNode() as a, P2PNode(node={"network_magic": OTHER_MAGIC}) as c:
            a.mine(1)
            with a.serving():
                r = c.run("--ping", a.address)
                self.assertEqual(r.returncode, PANIC)
                self.assertIn("Ping gönderilemedi: early eof", r.stderr)
                self.assertTrue(a.wait_output("reason=framed read failed: frame network magic mismatch: "
                                              "expected=1363496014 got=1413829460\n"), a.output())
                # The right frame around a message of the other network.
                self.assertIsNone(a.request(message("Ping", magic=OTHER_MAGIC, nonce=1), source="127.0.0.2"))
                self.assertTrue(a.wait_output("peer penalized | peer=127.0.0.2 score=-1 reason=network magic "
                                              "mismatch: expected=1363496014 got=1413829460\n"), a.output())
            c.mine(1)
            with c.serving():
                r = a.run("--sync", c.address)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.splitlines()[-1], "Sync HATA: hello failed: early eof")


class BadInput(unittest.TestCase):
    def test_garbage_oversized_and_slow_senders_cost_them_and_nothing_else(self):
        with P2PNode(p2p={"read_timeout_ms": 400, "bad_peer_ban_threshold": -100}) as a:
            a.mine(2)
            chain_before = a.read_bytes("chain.json")
            with a.serving():
                cases = [
                    (frame(b"x", length=0xFFFFFFFF), "p2p frame payload too large: size=4294967295 max=4194304"),
                    (frame(b"", length=0), "p2p frame payload length cannot be zero"),
                    (frame(b"\xc3\x28"), "frame payload utf8 invalid"),
                    (frame("{\"Ping\":"), "invalid payload: message parse failed: "),
                    (frame(message("Nope")), "invalid payload: message parse failed: unknown variant"),
                ]
                for data, reason in cases:
                    start = time.monotonic()
                    self.assertIsNone(exchange(a.p2p_port, data, source="127.0.0.3"))
                    self.assertLess(time.monotonic() - start, 3)
                    self.assertTrue(a.wait_output(reason), (reason, a.output()))
                # A sender that trickles its header never gets past the read deadline.
                start = time.monotonic()
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.bind(("127.0.0.4", 0))
                    s.connect(("127.0.0.1", a.p2p_port))
                    try:
                        for byte in frame(message("Ping", nonce=1))[:6]:
                            s.sendall(bytes([byte]))
                            time.sleep(0.1)
                        s.settimeout(5)
                        self.assertEqual(s.recv(16), b"")
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                self.assertLess(time.monotonic() - start, 3)
                self.assertTrue(a.wait_output("peer=127.0.0.4 score=-1 reason=framed read failed: "
                                              "p2p frame read timeout"), a.output())
                # A frame begun and abandoned costs what a time-out costs; a
                # connection closed before its first byte costs nothing.
                self.assertIsNone(exchange(a.p2p_port, b"QEL", source="127.0.0.5", close_after_send=True))
                self.assertTrue(a.wait_output("peer=127.0.0.5 score=-1 reason=framed read failed: early eof"),
                                a.output())
                self.assertIsNone(exchange(a.p2p_port, b"", source="127.0.0.6", close_after_send=True))
                self.assertEqual(a.request(message("Ping", nonce=9)), message("Pong", nonce=9))
            self.assertEqual(a.read_bytes("chain.json"), chain_before)
            self.assertFalse(os.path.exists(a.data("mempool.json")))
            self.assertFalse(os.path.exists(a.data("known_peers.json")))
            self.assertNotIn("127.0.0.6", a.load_json("peer_reputation.json")["scores"])

    def test_text_from_peers_is_printed_escaped(self):
        with P2PNode() as a:
            a.mine(1)
            with a.serving():
                hello = message("Hello", version=1, height=0, listen_addr="evil\x1b[2J:1")
                self.assertIsNotNone(a.request(hello))
                self.assertTrue(a.wait_output("announced listen_addr not stored", stream=1), a.output())
                self.assertIsNone(a.request(message("Ping\x1b]0;x\x07", nonce=1), source="127.0.0.2"))
                self.assertTrue(a.wait_output("peer=127.0.0.2 score=-1"), a.output())
            out, err = a.output()
            self.assertNotIn("\x1b", out + err)
            self.assertFalse(os.path.exists(a.data("known_peers.json")))


class PushedTransactions(unittest.TestCase):
    def test_a_valid_transaction_reaches_the_mempool_file_beside_what_it_held(self):
        with P2PNode() as a:
            wallet_with_coins(a, 3)
            tx = signed_transfer(a)
            other = {"version": 1, "inputs": [{"prev_txid": "f" * 64, "prev_vout": 0, "signature": "s",
                                                "public_key": "k"}],
                     "outputs": [{"value": 1, "address": "x"}], "locktime": 0}
            a.write_json("mempool.json", {"transactions": {txid(other): other},
                                          "first_seen_unix": {txid(other): int(time.time())}})
            with a.serving():
                reply = a.request(tx_message(tx))
                self.assertEqual(json.loads(reply)["HelloAck"]["height"], 3)
                self.assertEqual(mempool_ids(a), {txid(tx), txid(other)})
                # Sent again: refused by the pool, penalized, the file unchanged.
                before = a.read_bytes("mempool.json")
                self.assertIsNotNone(a.request(tx_message(tx)))
                self.assertTrue(a.wait_output("reason=tx mempool reject: Islem zaten mempool'da var"), a.output())
                self.assertEqual(a.read_bytes("mempool.json"), before)


class ListenerStart(unittest.TestCase):
    def test_cap_on_connections_served_at_once(self):
        with P2PNode(p2p={"max_peers": 1, "read_timeout_ms": 1000}) as a:
            a.mine(1)
            with a.serving():
                # A connection that sends nothing gives its place to a new one.
                holder = silent_client(a.p2p_port, "127.0.0.6", 1.5)
                time.sleep(0.3)
                self.assertEqual(a.request(message("Ping", nonce=1), source="127.0.0.7"), message("Pong", nonce=1))
                self.assertTrue(a.wait_output("idle inbound connection closed for a new one: max_peers=1 reached | "
                                              "peer=127.0.0.6\n", stream=1), a.output())
                holder.join()
                # So does one that has begun its frame and then stalls.
                holder = silent_client(a.p2p_port, "127.0.0.8", 1.5, send=b"QEL")
                time.sleep(0.3)
                self.assertEqual(a.request(message("Ping", nonce=2), source="127.0.0.7"), message("Pong", nonce=2))
                self.assertTrue(a.wait_output("slow inbound connection closed for a new one: max_peers=1 reached | "
                                              "peer=127.0.0.8\n", stream=1), a.output())
                holder.join()
                self.assertTrue(wait_for(lambda: a.request(message("Ping", nonce=3)) is not None, timeout=5))

    def test_a_busy_address_stops_only_the_listener(self):
        with P2PNode() as a, socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", a.p2p_port))
            busy.listen(1)
            process = a.launch()
            self.assertTrue(a.wait_output(f"P2P listener baslatilamadi (127.0.0.1:{a.p2p_port}): Address already in use",
                                          stream=1, timeout=20), a.output())
            self.assertTrue(a.wait_output("✓ RPC server başlatıldı: ", timeout=20), a.output())
            self.assertTrue(process.alive())
            a.stop()
            r = a.run("--listen", f"127.0.0.1:{a.p2p_port}")
            self.assertEqual(r.returncode, PANIC)
            self.assertIn("P2P listener başlatılamadı: Address already in use", r.stderr)


if __name__ == "__main__":
    unittest.main()
