"""Transaction relay between nodes: a raw submission over HTTP is relayed in
the background, a wallet transfer is relayed before its reply."""

import http.client
import json
import unittest

from qeln_harness import free_port
from p2p_support import P2PNode, mempool_ids, signed_transfer, txid, wait_for, wallet_with_coins


def post(node, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, json.loads(response.read().decode("utf-8"))
    finally:
        conn.close()


class Relay(unittest.TestCase):
    def setUp(self):
        self.a = P2PNode()
        self.b = P2PNode()
        self.wallet = wallet_with_coins(self.a, 3)
        for name in ("chain.json",):
            self.b.write_bytes(name, self.a.read_bytes(name))
        self.refused = f"127.0.0.1:{free_port()}"
        self.a.write_json("known_peers.json", {"peers": [self.refused, self.b.address]})

    def tearDown(self):
        self.a.cleanup()
        self.b.cleanup()

    def test_a_raw_submission_reaches_every_known_peer(self):
        tx = signed_transfer(self.a)
        with self.b.serving(), self.a.serving():
            status, reply = post(self.a, "/submit-tx", tx)
            self.assertEqual((status, reply["status"], reply["txid"]), (200, "accepted", txid(tx)), reply)
            self.assertTrue(wait_for(lambda: txid(tx) in mempool_ids(self.b)), self.b.output())
            self.assertTrue(self.a.wait_output(f"tx relay ok | peer={self.b.address} response={{\"HelloAck\""),
                            self.a.output())
            out, err = self.a.output()
            self.assertIn(f"tx relay failed | peer={self.refused} err=Connection refused\n", err)

    def test_a_wallet_transfer_is_relayed_before_the_reply(self):
        with self.b.serving(), self.a.serving():
            status, reply = post(self.a, "/api/send-tx", {
                "from_private_key": self.wallet["private_key"], "to_address": self.wallet["address"],
                "amount_qeln": 0.001})
            self.assertEqual(status, 200, reply)
            self.assertTrue(reply["success"], reply)
            # No waiting: the relay has finished when the reply arrives.
            self.assertIn(reply["txid"], mempool_ids(self.b))
            self.assertIn(reply["txid"], mempool_ids(self.a))


if __name__ == "__main__":
    unittest.main()
