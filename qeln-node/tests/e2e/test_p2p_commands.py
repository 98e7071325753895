"""Peer, sync and known-peer commands against real nodes on loopback."""

import json
import os
import shutil
import unittest

from qeln_harness import free_port
from p2p_support import (PANIC, P2PNode, genesis_only, header_hash, mempool_ids, signed_transfer, tx_message, txid,
                         wallet_with_coins)


def peers_file(*peers):
    if not peers:
        return b'{\n  "peers": []\n}'
    return ('{\n  "peers": [\n' + ",\n".join('    "%s"' % p for p in peers) + "\n  ]\n}").encode()


class KnownPeerUpkeep(unittest.TestCase):
    def test_add_remove_and_list(self):
        with P2PNode() as d:
            r = d.run("--peers")
            self.assertEqual((r.returncode, r.stdout), (0, "Known peers: 0\n"))
            for peer, count in (("a.example:1", 1), ("10.0.0.2:28333", 2), ("a.example:1", 2)):
                r = d.run("--add-peer", peer)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, f"✓ Peer eklendi: {peer}\nKnown peers: {count}\n")
            self.assertEqual(d.read_bytes("known_peers.json"), peers_file("a.example:1", "10.0.0.2:28333"))
            r = d.run("--peers")
            self.assertEqual(r.stdout, "Known peers: 2\n- a.example:1\n- 10.0.0.2:28333\n")

            d.write_bytes("known_peers.json", peers_file("x:1", "y:2", "x:1"))
            for peer, out in (("X:1", "Peer bulunamadı: X:1\nKnown peers: 3\n"),
                              ("x:1 ", "Peer bulunamadı: x:1 \nKnown peers: 3\n"),
                              ("x:1", "✓ Peer silindi: x:1\nKnown peers: 1\n")):
                r = d.run("--remove-peer", peer)
                self.assertEqual((r.returncode, r.stdout), (0, out), peer)
            self.assertEqual(d.read_bytes("known_peers.json"), peers_file("y:2"))

    def test_missing_and_unreadable_files(self):
        with P2PNode() as d:
            r = d.run("--remove-peer", "x:1")
            self.assertEqual(r.stdout, "Peer bulunamadı: x:1\nKnown peers: 0\n")
            self.assertFalse(os.path.exists(d.data("known_peers.json")))
            for command in ("--clean-peers", "--ping-known-peers"):
                self.assertEqual(d.run(command).stdout, "Known peers bulunamadı.\n")
            d.write_bytes("known_peers.json", b"{broken")
            self.assertEqual(d.run("--peers").stdout, "Known peers: 0\n")
            self.assertEqual(d.run("--remove-peer", "x:1").stdout, "Peer bulunamadı: x:1\nKnown peers: 0\n")
            self.assertEqual(d.read_bytes("known_peers.json"), b"{broken")
            # Adding sets the unreadable file aside before writing a new one.
            r = d.run("--add-peer", "z:3")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(d.read_bytes("known_peers.json"), peers_file("z:3"))
            aside = [n for n in os.listdir(d.data_dir) if n.startswith("known_peers.json.corrupt-")]
            self.assertEqual(len(aside), 1)
            self.assertEqual(d.read_bytes(aside[0]), b"{broken")
            d.write_bytes("known_peers.json", peers_file())
            self.assertEqual(d.run("--clean-peers").stdout, "Known peers zaten boş.\n")
            self.assertEqual(d.run("--ping-known-peers").stdout, "Known peers boş.\n")

    def test_clean_peers_keeps_those_that_answer_and_onion_peers_without_a_proxy(self):
        with P2PNode() as a, P2PNode() as d:
            a.mine(1)
            refused = f"127.0.0.1:{free_port()}"
            onion = "abcdefghij.onion:28333"
            d.write_bytes("known_peers.json", peers_file(a.address, refused, a.address, onion))
            with a.serving():
                r = d.run("--ping-known-peers")
                self.assertEqual(r.stdout.splitlines()[:2], [f"Peer ping deneniyor: {a.address}",
                                                             f"✓ {a.address} -> peer pong: nonce=42"])
                self.assertIn(f"✗ {refused} ulaşılamadı: Connection refused", r.stdout)
                self.assertEqual(d.read_bytes("known_peers.json"), peers_file(a.address, refused, a.address, onion))
                r = d.run("--clean-peers")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "Peer temizliği başladı | current_count=4")
            self.assertIn(f"✗ {refused} siliniyor: Connection refused", lines)
            self.assertEqual(lines[-1], "✓ Peer temizliği tamamlandı | reachable=2 removed=1 final_count=2")
            self.assertEqual(d.read_bytes("known_peers.json"), peers_file(a.address, onion))


class SingleRequests(unittest.TestCase):
    def test_hello_ping_and_getblock_against_a_node(self):
        with P2PNode() as a, P2PNode() as b:
            a.mine(3)
            shutil.copy(a.data("chain.json"), b.data("chain.json"))
            a.mine(1)
            with a.serving():
                r = b.run("--hello", a.address, "127.0.0.1:1")
                self.assertEqual(r.stdout, 'Peer cevabı: {"HelloAck":{"network_magic":1363496014,"version":1,'
                                           '"height":4,"listen_addr":null}}\n')
                self.assertTrue(a.wait_output("hello received | peer=127.0.0.1 version=1 peer_height=3\n"))
                self.assertEqual(a.load_json("known_peers.json"), {"peers": ["127.0.0.1:1"]})
                self.assertEqual(b.run("--ping", a.address).stdout, "peer pong: nonce=42\n")
                r = b.run("--getblock", a.address, "4")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines()[1:], [
                    "✓ Gelen block doğrulandı.",
                    "✓ Gelen block parse edildi: height=4 hash=%s tx_count=1" % header_hash(a.chain()["blocks"][4]["header"]),
                    "✓ Gelen block local chain içine import edildi."])
                self.assertEqual(b.chain()["blocks"], a.chain()["blocks"])
                r = b.run("--getblock", a.address, "9")
                self.assertEqual(r.returncode, 1)
                self.assertIn("peer block: height=9 hash=block_not_found_9 tx_count=0 data_present=false", r.stdout)

    def test_connect_records_the_peer_and_compares_heights(self):
        with P2PNode() as a, P2PNode() as b:
            a.mine(2)
            genesis_only(b)
            with a.serving():
                r = b.run("--connect", a.address, "127.0.0.1:4444")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(), [
                    f"✓ Known peer kaydedildi: {a.address}",
                    f"Peer'e bağlanılıyor: {a.address} | local_height=0 | my_listen_addr=127.0.0.1:4444",
                    "peer helloack: version=1 height=2",
                    "✓ Peer height öğrenildi: 2",
                    "↗ Peer daha güncel. Sync gerekli: local_height=0 peer_height=2",
                    f"Sync için çalıştır: {os.environ.get('QELN_NODE_BIN', 'qeln-node')} --config {b.cfg} "
                    f"--sync {a.address} chain.json"])
                self.assertEqual(b.load_json("known_peers.json"), {"peers": [a.address]})
                self.assertEqual(a.load_json("known_peers.json"), {"peers": ["127.0.0.1:4444"]})
                r = b.run("--connect-and-sync", a.address)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Sync kontrol | local_height=0 peer_height=2", r.stdout)
                self.assertIn("Connect-and-sync tamamlandı | peer_height=2 local_before=0 local_after=2 adopted=true",
                              r.stdout)
                r = b.run("--connect-and-sync", a.address)
                self.assertIn("✓ Sync gerek yok. Local node güncel veya peer daha geride.", r.stdout)
                r = b.run("--connect", a.address, "127.0.0.1:4444")
                self.assertIn("= Peer ile aynı yükseklikteyiz. Sync gerekmiyor.", r.stdout)
            # The peer stays listed when it cannot be reached.
            r = b.run("--connect", "127.0.0.1:%d" % free_port(), "127.0.0.1:4444")
            self.assertEqual(r.returncode, PANIC)
            self.assertIn("Connect hello gönderilemedi: Connection refused", r.stderr)
            self.assertEqual(len(b.load_json("known_peers.json")["peers"]), 2)

    def test_sync_next_takes_one_block_and_prunes_the_mempool(self):
        with P2PNode() as a, P2PNode() as b:
            wallet_with_coins(a, 3)
            shutil.copy(a.data("chain.json"), b.data("chain.json"))
            tx = signed_transfer(a)
            with a.serving():
                a.request(tx_message(tx))
                b_has = b.run("--sync-next", a.address)  # equal heights: nothing to do
                self.assertIn("✓ Sync gerek yok. Local node güncel veya peer daha geride.", b_has.stdout)
                b.write_json("mempool.json", a.load_json("mempool.json"))
            self.assertEqual(a.run("--mine-mempool").returncode, 0)
            with a.serving():
                r = b.run("--sync-next", a.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[0], "Local height=3 | Peer height=4")
            self.assertEqual(r.stdout.splitlines()[-1], "✓ Sync-next block local chain içine import edildi: chain.json")
            self.assertEqual(b.chain()["blocks"], a.chain()["blocks"])
            self.assertEqual(mempool_ids(b), set())

    def test_pushing_the_tip_block_and_the_demo_transaction(self):
        with P2PNode() as a, P2PNode() as b:
            a.mine(2)
            shutil.copy(a.data("chain.json"), b.data("chain.json"))
            a.mine(1)
            with b.serving():
                r = a.run("--send-latest-block", b.address)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, 'Peer cevabı: {"HelloAck":{"network_magic":1363496014,"version":1,'
                                           '"height":2,"listen_addr":null}}\n')
                self.assertTrue(b.wait_output("new_height=3\n"), b.output())
                r = a.run("--send-demo-tx", b.address)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith('Peer cevabı: {"HelloAck"'), r.stdout)
                self.assertTrue(b.wait_output("reason=tx missing public_key\n"), b.output())
            self.assertEqual(b.chain()["blocks"], a.chain()["blocks"])
            r = a.run("--send-demo-tx", b.address, "nothing.json")
            self.assertEqual(r.returncode, PANIC)
            self.assertIn("Demo tx için chain dosyası yüklenemedi", r.stderr)


class Surveys(unittest.TestCase):
    def test_bootstrap_names_the_best_peer_and_bootstrap_and_sync_catches_up(self):
        with P2PNode() as a, P2PNode() as low, P2PNode() as b:
            a.mine(3)
            low.mine(1)
            genesis_only(b)
            refused = f"127.0.0.1:{free_port()}"
            b.write_bytes("known_peers.json", peers_file(refused, low.address, a.address))
            with a.serving(), low.serving():
                r = b.run("--bootstrap")
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0], "Bootstrap başladı | local_height=0 peer_count=3")
                self.assertIn(f"✗ Peer ulaşılamadı | peer={refused} err=Connection refused", lines)
                self.assertIn(f"✓ Peer cevap verdi | peer={low.address} height=1", lines)
                self.assertIn(f"↗ En iyi peer bulundu: {a.address} | peer_height=3 local_height=0", lines)
                self.assertTrue(lines[-1].endswith(f" --connect-and-sync {a.address} chain.json"), lines[-1])
                self.assertEqual(b.height(), 0)

                r = b.run("--bootstrap-and-sync")
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertIn("Peer health özeti | reachable=2 unreachable=1", lines)
                self.assertIn(f"↗ En iyi peer seçildi: {a.address} | peer_height=3 local_height=0", lines)
                self.assertEqual([l for l in lines if l.startswith("Eksik block isteniyor")],
                                 ["Eksik block isteniyor: 1", "Eksik block isteniyor: 2", "Eksik block isteniyor: 3"])
                self.assertEqual(lines[-1], "✓ Bootstrap-and-sync tamamlandı | final_height=3")
                self.assertEqual(b.chain()["blocks"], a.chain()["blocks"])
                r = b.run("--bootstrap")
                self.assertEqual(r.stdout.splitlines()[-1],
                                 "✓ Daha güncel peer bulunamadı. Local node güncel görünüyor.")


if __name__ == "__main__":
    unittest.main()
