"""Mining from a profile session and the wallet views of a running node:
balances, activity limits, pending locks, and replies for odd addresses."""

import json
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from qeln_harness import address_of

BOB = address_of("bob")
MINED_KEYS = ["status", "height", "hash", "reward_satoshi", "reward_qeln", "tx_count", "mempool_tx_count_before",
              "mempool_tx_count_after", "included_tx_count"]


class MiningAndWallet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = RpcNode()
        cls.api = ApiClient(cls.node)
        cls.me = cls.api.signup("miner", "pass1234")
        cls.token = cls.me["session_token"]
        cls.address = cls.me["wallet_address"]
        status, _, text = cls.api.call("POST", "/api/mine-one", token=cls.token)
        cls.first = (status, json.loads(text, object_pairs_hook=list))
        cls.early_send = cls.api.post("/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.1},
                                      cls.token)
        cls.api.mine(cls.token, blocks=24)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_mining_needs_a_session_and_pays_the_profile(self):
        for token in (None, "feed" * 16):
            status, _, text = self.api.call("POST", "/api/mine-one", token=token)
            self.assertEqual((status, text), (401, '{"error":"profile session required to mine"}'))
        status, reply = self.first
        self.assertEqual(status, 200)
        self.assertEqual([k for k, _ in reply], MINED_KEYS)
        r = dict(reply)
        self.assertEqual((r["status"], r["height"], r["tx_count"], r["included_tx_count"]), ("mined", 1, 1, 0))
        _, block = self.api.get("/api/explorer/block/1")
        block = dict(block)
        self.assertEqual(block["hash"], r["hash"])
        _, coinbase = self.api.get("/tx/" + block["txids"][0])
        self.assertEqual([dict(o) for o in dict(coinbase)["outputs"]],
                         [{"value": r["reward_satoshi"], "address": self.address}])

    def test_coinbase_outputs_mature_before_they_can_be_sent(self):
        self.assertEqual(self.early_send, {"error": "insufficient balance"})

    def test_views_of_an_address_that_owns_nothing(self):
        cases = {
            "/balance/nobody": '{"address":"nobody","balance_satoshi":0,"balance_qeln":0.00000000}',
            "/api/wallet/nobody": '{"address":"nobody","balance_satoshi":0,"balance_qeln":0.00000000,"utxo_count":0,'
                                  '"immature_satoshi":0,"immature_qeln":0.00000000,'
                                  '"immature_spendable_at_height":null}',
            "/api/wallet-activity/nobody": '{"address":"nobody","pending_locked_satoshi":0,'
                                           '"pending_locked_qeln":0.00000000,"activity_count":0,"activities":[]}',
            "/api/address/nobody": '{"address":"nobody","confirmed_balance_satoshi":0,'
                                   '"confirmed_balance_qeln":0.00000000,"utxo_count":0,"utxos":[],'
                                   '"activity":{"address":"nobody","pending_locked_satoshi":0,'
                                   '"pending_locked_qeln":0.00000000,"activity_count":0,"activities":[]}}',
        }
        for path, expected in cases.items():
            with self.subTest(path=path):
                status, headers, text = self.api.call("GET", path)
                self.assertEqual((status, text), (200, expected))
                self.assertEqual(headers["content-type"], "application/json")
        for odd in ('a"b', "back\\slash"):
            for route in ("/balance/", "/api/wallet/", "/api/wallet-activity/", "/api/address/"):
                status, text = self.api.call("GET", route + odd)[0::2]
                self.assertEqual(json.loads(text)["address"], odd, route)

    def test_activity_limits_and_pending_lock(self):
        _, wallet = self.api.get(f"/api/wallet/{self.address}")
        wallet = dict(wallet)
        self.assertEqual(wallet["utxo_count"], 25)
        sent = self.api.post("/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.25}, self.token)
        self.assertTrue(sent.get("success"), sent)

        _, activity = self.api.get(f"/api/wallet-activity/{self.address}")
        self.assertEqual([k for k, _ in activity],
                         ["address", "pending_locked_satoshi", "pending_locked_qeln", "activity_count", "activities"])
        activity = dict(activity)
        rows = [dict(r) for r in activity["activities"]]
        self.assertEqual(activity["activity_count"], 20)
        self.assertEqual(len(rows), 20)
        pending = rows[0]
        self.assertEqual((pending["txid"], pending["kind"], pending["status"], pending["block_height"]),
                         (sent["txid"], "Send", "Pending", None))
        self.assertEqual(pending["amount_satoshi"], 25000000)
        self.assertGreaterEqual(pending["locked_satoshi"], 25000000 + 10000)
        self.assertEqual(activity["pending_locked_satoshi"], pending["locked_satoshi"])
        self.assertEqual([r["block_height"] for r in rows[1:4]], [25, 24, 23])

        _, summary = self.api.get(f"/address/{self.address}")
        summary = dict(summary)
        self.assertEqual(summary["utxo_count"], 25, "a pooled spend leaves the confirmed outputs listed")
        self.assertEqual(dict(summary["activity"])["activity_count"], 26)
        self.assertEqual(self.api.get(f"/api/address/{self.address}")[1], self.api.get(f"/address/{self.address}")[1])

        # Mining it confirms the send and pays the fee share back.
        mined = self.api.mine(self.token)
        self.assertEqual((mined["included_tx_count"], mined["mempool_tx_count_after"]), (1, 0))
        _, after = self.api.get(f"/api/wallet-activity/{self.address}")
        self.assertEqual(dict(after)["pending_locked_satoshi"], 0)


if __name__ == "__main__":
    unittest.main()
