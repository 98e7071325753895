"""The local chain diagnostic and reset of a running node: a chain file that
no longer loads is backed up and replaced by the genesis chain, profiles
survive, and only a client at 127.0.0.1 or ::1 may ask for it."""

import json
import os
import re
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from qeln_harness import read_text

DONE_MESSAGE = ("Eski testnet zinciriniz yeni guvenlik kurallariyla uyumsuz. Cuzdaniniz korunacak, sadece lokal "
                "test zinciri sifirlanacak.")


class LocalReset(unittest.TestCase):
    def test_reset_after_a_corrupt_chain_file(self):
        with RpcNode() as node:
            api = ApiClient(node)
            me = api.signup("alice", "pass1234")
            api.mine(me["session_token"], blocks=2)
            with open(node.data("mempool.json"), "w") as f:
                f.write('{"transactions":{}}')
            with open(node.data("chain.json"), "w") as f:
                f.write("{ not a chain")

            _, diag = api.get("/api/admin/local-chain-diagnostic")
            self.assertEqual([k for k, _ in diag], ["compatible", "details", "error", "message", "reason",
                                                    "reset_available", "success"])
            diag = dict(diag)
            self.assertEqual((diag["reason"], diag["reset_available"]), ("chain_incompatible", True))

            # Not from this machine's own addresses: refused, nothing written.
            far = ApiClient(node, source="127.0.0.2").post("/api/admin/reset-local-testnet-chain")
            self.assertEqual(far, {"error": "local rpc required",
                                   "message": "This recovery endpoint is only available from localhost."})
            self.assertEqual(read_text(node.data("chain.json")), "{ not a chain")

            status, _, text = api.call("POST", "/api/admin/reset-local-testnet-chain",
                                       headers={"Origin": "http://attacker.example"})
            self.assertEqual(status, 403)
            self.assertEqual(read_text(node.data("chain.json")), "{ not a chain")

            status, _, text = api.call("POST", "/api/admin/reset-local-testnet-chain")
            self.assertEqual(status, 200)
            pairs = json.loads(text, object_pairs_hook=list)
            self.assertEqual([k for k, _ in pairs], ["chain_backup", "height", "mempool_backup", "message",
                                                     "profile_preserved", "success", "tip_hash"])
            done = dict(pairs)
            self.assertEqual((done["success"], done["height"], done["profile_preserved"], done["message"]),
                             (True, 0, True, DONE_MESSAGE))
            for key, name, content in (("chain_backup", "chain.json", "{ not a chain"),
                                       ("mempool_backup", "mempool.json", '{"transactions":{}}')):
                backup = done[key]
                self.assertRegex(os.path.basename(backup), re.escape(name) + r"\.backup-\d{8}-\d{6}$")
                self.assertEqual(read_text(os.path.join(node.dir.data_dir, os.path.basename(backup))), content)

            _, status_reply = api.get("/api/status")
            self.assertEqual((dict(status_reply)["height"], dict(status_reply)["tip_hash"]), (0, done["tip_hash"]))
            self.assertEqual(api.login("alice", "pass1234")["username"], "alice")
            again = api.post("/api/admin/reset-local-testnet-chain")
            self.assertEqual((again["error"], again["height"]), ("chain already compatible", 0))


if __name__ == "__main__":
    unittest.main()
