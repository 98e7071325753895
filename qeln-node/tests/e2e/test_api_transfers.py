"""Signed transfers and raw submissions between two running nodes: a
transfer is relayed to the known peers before the reply, a raw submission
is answered at once, and a second submission of the same transaction is
refused as a duplicate."""

import json
import os
import re
import shutil
import threading
import time
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from qeln_harness import address_of, mistyped, wait_until

BOB = address_of("bob")


def write_peers(node, peers):
    with open(node.data("known_peers.json"), "w") as f:
        json.dump({"peers": peers}, f)


class TwoNodes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Node a mines for its profile; node b starts on a copy of that chain,
        # so it can check what a spends.
        cls.a = RpcNode()
        cls.api = ApiClient(cls.a)
        me = cls.api.signup("alice", "pass1234")
        cls.token = me["session_token"]
        cls.address = me["wallet_address"]
        cls.api.mine(cls.token, blocks=4)
        cls.key = cls.api.post("/api/profile/export-key", {"password": "pass1234"}, cls.token)["private_key"]
        chain = cls.a.data("chain.json")
        cls.b = RpcNode(before_start=lambda d: shutil.copy(chain, os.path.join(d.data_dir, "chain.json")))
        cls.b_api = ApiClient(cls.b)
        cls.b_peer = f"127.0.0.1:{cls.b.dir.p2p_port}"

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()

    def b_pool(self):
        _, pool = self.b_api.get("/api/mempool")
        return [dict(row)["txid"] for row in dict(pool)["transactions"]]

    def test_profile_transfer_reaches_the_peer_before_the_reply(self):
        write_peers(self.a, ["127.0.0.1:1", self.b_peer])
        status, _, text = self.api.call("POST", "/api/profile/send-tx",
                                        {"to_address": BOB, "amount_qeln": 0.25}, self.token)
        self.assertEqual(status, 200)
        txid = json.loads(text)["txid"]
        self.assertEqual(text, "{\n"
                               '  "success":true,\n'
                               f'  "txid":"{txid}",\n'
                               f'  "from":"{self.address}",\n'
                               f'  "to":"{BOB}",\n'
                               '  "amount_satoshi":25000000,\n'
                               '  "fee_satoshi":10000,\n'
                               '  "input_count":1,\n'
                               '  "output_count":2\n'
                               "}")
        out, err = self.a.output()
        self.assertIn("tx relay failed | peer=127.0.0.1:1 err=", err)
        self.assertIn(f"tx relay ok | peer={self.b_peer} response=", out)
        self.assertIn(txid, self.b_pool())

    def test_legacy_transfer_with_the_key_in_the_body(self):
        write_peers(self.a, [])
        reply = self.api.post("/api/send-tx", {"from_private_key": self.key, "from_address": None,
                                               "to_address": address_of("carol"), "amount_qeln": 0.01})
        self.assertEqual((reply.get("success"), reply.get("from")), (True, self.address), reply)
        status, _, text = self.api.call("POST", "/api/send-tx", {"from_private_key": self.key, "to_address": 5,
                                                                 "amount_qeln": 1})
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(text)["error"], "invalid json")
        self.assertNotIn(self.key, "".join(self.a.output()))

    def test_raw_submission_twice_is_a_duplicate(self):
        write_peers(self.a, [])  # made on a, not relayed: b has not seen it
        sent = self.api.post("/api/profile/send-tx", {"to_address": address_of("dave"), "amount_qeln": 0.5}, self.token)
        with open(self.a.data("mempool.json"), encoding="utf-8") as f:
            tx = json.load(f)["transactions"][sent["txid"]]
        body = json.dumps(tx, indent=3)  # other spacing: the id is the system's own
        write_peers(self.b, ["127.0.0.1:1"])
        first = self.b_api.post("/submit-tx", body)
        self.assertEqual(list(first), ["status", "txid", "fee", "mempool_size"])
        self.assertEqual((first["status"], first["txid"], first["fee"]), ("accepted", sent["txid"], 10000))
        self.assertIn(sent["txid"], self.b_pool())
        # Answered first; the relay runs on its own afterwards.
        self.assertTrue(wait_until(lambda: "tx relay failed | peer=127.0.0.1:1 err=" in self.b.output()[1]))
        self.assertEqual(self.b_api.post("/submit-tx", body),
                         {"error": "mempool rejected transaction", "details": "Islem zaten mempool'da var"})
        bad = self.b_api.post("/submit-tx", "not json")
        self.assertEqual(bad["error"], "invalid transaction json")


class Recipients(unittest.TestCase):
    def test_the_spending_routes_refuse_a_mistyped_recipient_and_touch_nothing(self):
        with RpcNode() as node:
            api = ApiClient(node)
            me = api.mined_profile("erin", blocks=3)
            token = me["session_token"]
            key = api.post("/api/profile/export-key", {"password": "pass1234"}, token)["private_key"]
            before = dict(api.get(f"/api/wallet/{me['wallet_address']}")[1])
            with open(node.data("mempool.json"), "rb") as f:
                pool = f.read()
            for to, why in mistyped(BOB):
                for path, body in (("/api/profile/send-tx", {"to_address": to, "amount_qeln": 0.5}),
                                   ("/api/send-tx", {"from_private_key": key, "to_address": to, "amount_qeln": 0.5})):
                    with self.subTest(to=to, path=path):
                        status, _, text = api.call("POST", path, body, token)
                        self.assertEqual((status, json.loads(text)),
                                         (200, {"error": "invalid recipient address", "details": why}))
            with open(node.data("mempool.json"), "rb") as f:
                self.assertEqual(f.read(), pool)
            self.assertEqual(dict(api.get(f"/api/wallet/{me['wallet_address']}")[1]), before)
            sent = api.post("/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.5}, token)
            self.assertTrue(sent.get("success"), sent)


class DamagedMempool(unittest.TestCase):
    def test_a_damaged_mempool_file_is_set_aside_and_sending_works_again(self):
        with RpcNode() as node:
            api = ApiClient(node)
            me = api.mined_profile("carol", blocks=3)
            token = me["session_token"]
            with open(node.data("mempool.json"), "w") as f:
                f.write('{"transactions": {"half a')
            # Mining is the next writer here.
            self.assertEqual(api.post("/api/mine-one", token=token)["status"], "mined")
            aside = [n for n in os.listdir(node.dir.data_dir) if n.startswith("mempool.json.corrupt-")]
            self.assertEqual(len(aside), 1, os.listdir(node.dir.data_dir))
            with open(node.data(aside[0])) as f:
                self.assertEqual(f.read(), '{"transactions": {"half a')
            with open(node.data("node.log"), encoding="utf-8") as f:
                self.assertIn("state file moved aside | file=mempool.json moved_to=", f.read())

            with open(node.data("mempool.json"), "w") as f:
                f.write("[")
            _, diagnostic = node.json("/api/admin/local-chain-diagnostic")
            diagnostic = dict(diagnostic)
            self.assertEqual(diagnostic["mempool_status"], "damaged")
            self.assertTrue(diagnostic["mempool_set_aside"].endswith(aside[0]), diagnostic)
            sent = api.post("/api/profile/send-tx", {"to_address": me["wallet_address"], "amount_qeln": 0.5}, token)
            self.assertTrue(sent.get("success"), sent)
            _, pool = api.get("/api/mempool")
            self.assertEqual([dict(r)["txid"] for r in dict(pool)["transactions"]], [sent["txid"]])
            _, diagnostic = node.json("/api/admin/local-chain-diagnostic")
            self.assertNotIn("mempool_status", dict(diagnostic))


class ParallelWriters(unittest.TestCase):
    def test_transfers_answered_while_mining_are_never_lost(self):
        with RpcNode() as node:
            api = ApiClient(node)
            token = api.mined_profile("busy", blocks=24)["session_token"]
            key = api.post("/api/profile/export-key", {"password": "pass1234"}, token)["private_key"]

            stop = threading.Event()
            mined = []

            def mine_in_a_loop():
                while not stop.is_set():
                    try:
                        mined.append(ApiClient(node).post("/api/mine-one", token=token)["status"])
                    except AssertionError as refused:
                        if ": 429 " not in str(refused):
                            raise
                        time.sleep(0.05)

            def send(i, replies):
                client = ApiClient(node)
                # 21 writers from one address exceed its share of requests in
                # flight on a slow node: a 429 changed nothing, so ask again.
                while True:
                    try:
                        if i % 2:
                            body = {"from_private_key": key, "to_address": BOB, "amount_qeln": 0.001 * (i + 1)}
                            replies[i] = client.post("/api/send-tx", body)
                        else:
                            replies[i] = client.post("/api/profile/send-tx",
                                                     {"to_address": BOB, "amount_qeln": 0.001 * (i + 1)}, token)
                        return
                    except AssertionError as refused:
                        if ": 429 " not in str(refused):
                            raise
                        time.sleep(0.05)

            miner = threading.Thread(target=mine_in_a_loop)
            miner.start()
            replies = [None] * 20
            senders = [threading.Thread(target=send, args=(i, replies)) for i in range(20)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            stop.set()
            miner.join()

            self.assertTrue(mined and set(mined) == {"mined"}, mined)
            height = dict(api.get("/height")[1])["height"]
            self.assertEqual(height, 24 + len(mined))
            confirmed = set()
            for h in range(height + 1):
                confirmed.update(dict(api.get(f"/block/{h}/txs")[1])["txids"])
            pooled = {dict(r)["txid"] for r in dict(api.get("/api/mempool")[1])["transactions"]}
            for i, reply in enumerate(replies):
                self.assertTrue(reply.get("success"), (i, reply))
                self.assertIn(reply["txid"], confirmed | pooled, f"transfer {i} was accepted and then lost")


if __name__ == "__main__":
    unittest.main()
