"""Chain status, mempool and explorer routes of a running node on a fresh
genesis chain, and the replies when the chain file does not load."""

import json
import os
import unittest

from http_harness import RpcNode, as_dict, keys

STATUS_KEYS = ["height", "tip_hash", "cumulative_work", "circulating_supply", "utxo_count", "peer_count",
               "mempool_size"]
ZERO = "0" * 64


class GenesisChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def peers(d):
            with open(os.path.join(d.data_dir, "known_peers.json"), "w") as f:
                json.dump({"peers": ["127.0.0.1:1", "seed.example:28333"]}, f)
        cls.node = RpcNode(before_start=peers)
        _, block = cls.node.json("/block/0")
        cls.block = as_dict(block)
        cls.txid = cls.block["txids"][0]

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_status_keys_in_order_and_values(self):
        for path in ("/api/status", "/status"):
            status, body = self.node.json(path)
            self.assertEqual(status, 200)
            self.assertEqual(keys(body), STATUS_KEYS)
            s = dict(body)
            self.assertEqual((s["height"], s["cumulative_work"], s["circulating_supply"], s["utxo_count"],
                              s["peer_count"], s["mempool_size"]), (0, 16, 100000000000000, 1, 2, 0))
            self.assertEqual(s["tip_hash"], self.block["hash"])
        self.assertEqual(self.node.json("/height"), (200, [("height", 0)]))
        self.assertEqual(self.node.request("GET", "/supply")[2],
                         b'{"circulating_supply":100000000000000,"max_supply":10000000000000000,'
                         b'"supply_percent":1.00000000}')
        self.assertEqual(self.node.request("GET", "/peers")[2],
                         b'{"peer_count":2,"peers":["127.0.0.1:1","seed.example:28333"]}')
        self.assertEqual(self.node.request("GET", "/mempool")[2], b'{"mempool_size":0}')
        self.assertEqual(self.node.request("GET", "/api/mempool")[2], b'{"mempool_size":0,"transactions":[]}')
        self.assertEqual(self.node.request("GET", "/mempool/tx/" + self.txid)[2],
                         ('{"error":"mempool not found","txid":"%s"}' % self.txid).encode())

    def test_legacy_block_and_transaction_routes(self):
        status, body = self.node.json("/block/0")
        self.assertEqual(keys(body), ["height", "hash", "prev_hash", "tx_count", "difficulty", "timestamp", "txids"])
        self.assertEqual(self.block["prev_hash"], ZERO)
        self.assertEqual(self.node.json("/block/+0")[1], body)
        self.assertEqual(self.node.json("/block/0/txs")[1],
                         [("height", 0), ("tx_count", 1), ("txids", [self.txid])])
        for path in ("/block/abc", "/block//txs", "/block/-1", "/block/"):
            self.assertEqual(self.node.json(path), (200, [("error", "invalid block height")]), path)
        self.assertEqual(self.node.json("/block/5"), (200, [("error", "block not found"), ("height", 5)]))

        status, tx = self.node.json("/tx/" + self.txid)
        self.assertEqual(keys(tx), ["txid", "status", "block_height", "confirmations", "timestamp", "fee_satoshi",
                                    "inputs", "outputs"])
        t = as_dict(tx)
        self.assertEqual((t["status"], t["block_height"], t["confirmations"], t["fee_satoshi"]), ("Confirmed", 0, 1, 0))
        self.assertEqual(keys(tx[6][1][0]), ["prev_txid", "prev_vout", "signature"])
        self.assertEqual(self.node.json("/tx/" + self.txid.upper()),
                         (200, [("error", "tx not found"), ("txid", self.txid.upper())]))
        self.assertEqual(self.node.json("/tx//tx/" + self.txid)[1], tx)

    def test_explorer_routes_sort_their_keys_and_ignore_case(self):
        status, blocks = self.node.json("/api/explorer/blocks")
        self.assertEqual(keys(blocks), ["blocks", "count", "tip_height", "type"])
        row = blocks[0][1][0]
        self.assertEqual(keys(row), ["difficulty", "hash", "height", "reward_qeln", "reward_satoshi", "timestamp",
                                     "tx_count"])
        self.assertIn(b'"reward_qeln":1000000.0,', self.node.request("GET", "/api/explorer/blocks")[2])

        for query in ("0", "+0", self.block["hash"].upper(), ZERO):
            status, block = self.node.json("/api/explorer/block/" + query)
            self.assertEqual(keys(block), ["difficulty", "hash", "height", "prev_hash", "reward_qeln",
                                           "reward_satoshi", "timestamp", "tx_count", "txids", "type"], query)
        for query in ("-1", "", "1", self.block["hash"][:-1]):
            self.assertEqual(self.node.json("/api/explorer/block/" + query),
                             (200, [("error", "block not found"), ("query", query)]))

        status, tx = self.node.json("/api/explorer/tx/" + self.txid.upper())
        self.assertEqual(keys(tx), ["block_hash", "block_height", "confirmations", "fee_qeln", "fee_satoshi",
                                    "inputs", "outputs", "status", "timestamp", "txid", "type"])
        t = as_dict(tx)
        self.assertEqual((t["txid"], t["status"], t["fee_satoshi"]), (self.txid.upper(), "Confirmed", 0))
        self.assertEqual(t["inputs"], [{"prev_address": None, "prev_txid": ZERO, "prev_value_satoshi": None,
                                        "prev_vout": 4294967295, "public_key": ""}])
        self.assertIn(b'"fee_qeln":0.0,', self.node.request("GET", "/api/explorer/tx/" + self.txid)[2])
        self.assertEqual(self.node.json("/api/explorer/tx/nope%22"),
                         (200, [("error", "tx not found"), ("txid", "nope%22")]))

    def test_recent_blocks(self):
        status, body = self.node.json("/api/blocks")
        self.assertEqual([keys(r) for r in body[0][1]], [["height", "hash", "tx_count", "difficulty", "timestamp"]])


class ChangingChainFile(unittest.TestCase):
    def test_every_change_of_the_chain_file_is_seen_by_the_next_request(self):
        with RpcNode() as node:
            path = node.data("chain.json")
            good_status, good = node.json("/api/status")
            self.assertEqual(good_status, 200)
            with open(path, "rb") as f:
                original = f.read()
            # Same size, one digit of the genesis nonce changed, written in place.
            at = original.index(b'"nonce": ') + 9
            changed = original[:at] + (b"8" if original[at:at + 1] == b"9" else b"9") + original[at + 1:]
            for text, expect_error in [(changed, True), (original, False), (b"{}", True), (original, False)]:
                with open(path, "wb") as f:
                    f.write(text)
                status, body = node.json("/api/status")
                self.assertEqual(status, 200)
                if expect_error:
                    self.assertEqual(keys(body), ["error"], body)
                else:
                    self.assertEqual(body, good)


class UnloadableChain(unittest.TestCase):
    def test_chain_routes_report_the_load_failure_with_status_200(self):
        def corrupt(d):
            with open(os.path.join(d.data_dir, "chain.json"), "w") as f:
                f.write('{"blocks": [], "circulating_supply": 0, "utxos": {"entries": {}}}')
        with RpcNode(before_start=corrupt) as node:
            for path in ("/api/status", "/status", "/height", "/supply", "/api/blocks", "/block/0", "/tx/ab"):
                with self.subTest(path):
                    status, body = node.json(path)
                    self.assertEqual(status, 200)
                    self.assertEqual(keys(body), ["error"])
                    self.assertTrue(body[0][1].startswith("chain load failed: "), body)
            for path in ("/api/explorer/blocks", "/api/explorer/block/0", "/api/explorer/tx/ab"):
                with self.subTest(path):
                    status, body = node.json(path)
                    self.assertEqual(status, 200)
                    self.assertEqual(keys(body), ["details", "error"])
                    self.assertEqual(body[1][1], "chain load failed")
            # The node keeps the file as it was.
            with open(node.data("chain.json")) as f:
                self.assertIn('"blocks": []', f.read())


if __name__ == "__main__":
    unittest.main()
