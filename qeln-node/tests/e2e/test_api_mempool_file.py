"""The node keeps its mempool in memory between requests: what it answers
and spends from is what a fresh load of mempool.json gives at that moment
(a transfer that expired no longer holds its coins), and a request that
changes nothing reads no file the node wrote itself or has read already
(the node's read bytes, /proc/PID/io, stay far below the file's size)."""

import json
import os
import time
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from qeln_harness import address_of, wait_until

BOB = address_of("bob")


def bytes_read(node):
    """What the node process has read so far (files and sockets alike)."""
    with open(f"/proc/{node.node.proc.pid}/io", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "rchar":
                return int(value)
    raise AssertionError("no rchar in /proc/PID/io")


def write_foreign_pool(path, count):
    """A pool of `count` entries as another process would store it, written
    a while ago (its time ten seconds back). A load takes entries as they
    are, so they need not spend real coins; each is padded to make the file
    worth reading."""
    now = int(time.time())
    txs, seen = {}, {}
    for i in range(count):
        key = f"{i:064x}"
        txs[key] = {"version": 1,
                    "inputs": [{"prev_txid": f"{i + 1:064x}", "prev_vout": 0, "signature": "ab" * 256,
                                "public_key": "02" + "cd" * 32}],
                    "outputs": [{"value": 1, "address": "qeln1elsewhere"}], "locktime": 0}
        seen[key] = now
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"transactions": txs, "first_seen_unix": seen}, f, indent=2)
    os.replace(path + ".tmp", path)
    os.utime(path, (now - 10, now - 10))
    return os.path.getsize(path)


class KeptPool(unittest.TestCase):
    def test_an_expired_transfer_frees_its_coins_for_a_new_one(self):
        with RpcNode(overrides={"mempool": {"tx_expiry_seconds": 2}}) as node:
            api = ApiClient(node)
            me = api.mined_profile("alice", blocks=4)
            token = me["session_token"]
            _, balance = api.get(f"/api/wallet/{me['wallet_address']}")
            balance = dict(balance)
            spendable = balance["balance_satoshi"] - balance["immature_satoshi"]
            amount = round(spendable * 0.9) / 1e8
            send = {"to_address": BOB, "amount_qeln": amount}
            first = api.post("/api/profile/send-tx", send, token)
            self.assertTrue(first.get("success"), first)
            self.assertEqual(api.post("/api/profile/send-tx", send, token), {"error": "insufficient balance"},
                             "its coins are pending")
            self.assertTrue(wait_until(lambda: dict(api.get("/api/mempool")[1])["mempool_size"] == 0,
                                       timeout=15), "the transfer expires")
            again = api.post("/api/profile/send-tx", send, token)
            self.assertTrue(again.get("success"), again)
            pooled = [dict(row)["txid"] for row in dict(api.get("/api/mempool")[1])["transactions"]]
            self.assertEqual(pooled, [again["txid"]])

    def test_requests_that_change_nothing_read_no_pool_file(self):
        pooled = 2000
        with RpcNode(overrides={"mempool": {"max_transactions": pooled + 1}}) as node:
            api = ApiClient(node)
            me = api.mined_profile("carol", blocks=4)
            token = me["session_token"]
            path = node.data("mempool.json")
            size = write_foreign_pool(path, pooled)
            self.assertGreater(size, 1_000_000)

            def cheap(what, request):
                before = bytes_read(node)
                result = request()
                self.assertLess(bytes_read(node) - before, size // 4, what)
                return result

            sent = api.post("/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.5}, token)
            self.assertTrue(sent.get("success"), sent)  # the file read once, then written
            status = cheap("status after the node's own write", lambda: dict(api.get("/api/status")[1]))
            self.assertEqual(status["mempool_size"], pooled + 1)
            for i in range(2):
                listed = cheap(f"mempool list {i}", lambda: dict(api.get("/api/mempool")[1]))
                self.assertEqual(listed["mempool_size"], pooled + 1)
            refused = cheap("an offer to the full pool", lambda: api.post(
                "/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.25}, token))
            self.assertEqual(refused["error"], "mempool reject", refused)

            # Another process's write is read, once.
            write_foreign_pool(path, pooled + 1)
            first = api.post("/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.25}, token)
            self.assertEqual(first["error"], "mempool reject", first)
            for i in range(2):
                refused = cheap(f"offer {i} after another process's write", lambda: api.post(
                    "/api/profile/send-tx", {"to_address": BOB, "amount_qeln": 0.25}, token))
                self.assertEqual(refused["details"], f"Mempool kapasitesi dolu (max_tx={pooled + 1})")
            listed = cheap("mempool list after it", lambda: dict(api.get("/api/mempool")[1]))
            self.assertEqual(listed["mempool_size"], pooled + 1)
            self.assertNotIn(sent["txid"], [dict(row)["txid"] for row in listed["transactions"]])


if __name__ == "__main__":
    unittest.main()
