"""Mining commands of qeln-node, run as a whole program."""

import json
import os
import subprocess
import threading
import unittest

from api_client import ApiClient
from commands_support import TEST_MINER, CommandDir, coinbase_values
from http_harness import RpcNode
from qeln_harness import NODE_BIN, address_of, node_env, run_node


class MineOnce(unittest.TestCase):
    def test_fresh_chain_gets_genesis_and_the_first_reward(self):
        with CommandDir() as d:
            r = d.run("--mine-once", "chain.json")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "Mine-once başladı | path=chain.json current_height=0\n"
                                       "✓ 1 blok mine edildi | new_height=1 reward=0.6389 QELN\n")
            chain = d.load_json("chain.json")
            self.assertEqual(len(chain["blocks"]), 2)
            self.assertEqual(coinbase_values(chain, TEST_MINER), {1: 63887161})

            r = d.run("--mine-once", "chain.json")
            self.assertTrue(r.stdout.startswith("Mine-once başladı | path=chain.json current_height=1\n"))
            self.assertIn("new_height=2 ", r.stdout)
            self.assertEqual(len(d.load_json("chain.json")["blocks"]), 3)

    def test_unloadable_chain_ends_the_command_and_stays(self):
        with CommandDir() as d:
            for content in (b"{ broken", b"", b'{"blocks": [], "circulating_supply": 0, "utxos": {"entries": {}}}'):
                with self.subTest(content=content):
                    d.write_bytes("chain.json", content)
                    for args in (("--mine-once", "chain.json"), ("--demo",)):
                        r = d.run(*args)
                        self.assertEqual(r.returncode, 101, r.stdout)
                        self.assertRegex(r.stderr, "Chain dosyası yüklenemedi: |chain yüklenemedi: ")
                        self.assertEqual(d.read_bytes("chain.json"), content)


class MineToAddress(unittest.TestCase):
    def test_reward_shows_in_the_wallet_balance(self):
        with CommandDir() as d:
            d.write_json("w.json", {"private_key": "", "public_key": "", "address": "not even bech32"})
            r = d.run("--mine-to-address", "w.json")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "✓ Wallet adresine 1 blok mine edildi | address=not even bech32 new_height=1\n")
            r = d.run("--wallet-balance", "w.json")
            self.assertEqual(r.stdout, "Address: not even bech32\nBalance satoshi: 63887161\nBalance QELN: 0.63887161\n")

            r = d.run("--mine-to-address", "w.json", "second.json")
            self.assertIn("new_height=1\n", r.stdout)
            self.assertEqual(len(d.load_json("second.json")["blocks"]), 2)

    def test_wallet_must_be_whole(self):
        with CommandDir() as d:
            d.write_json("w.json", {"address": "x"})
            r = d.run("--mine-to-address", "w.json")
            self.assertEqual(r.returncode, 101)
            self.assertIn("Wallet dosyası okunamadı: ", r.stderr)
            self.assertFalse(os.path.exists(d.data("chain.json")))


class MineMempool(unittest.TestCase):
    def test_empty_or_missing_pool_writes_nothing(self):
        with CommandDir() as d:
            self.assertEqual(d.run("--mine-once", "chain.json").returncode, 0)
            chain = d.read_bytes("chain.json")
            for pool in (None, b'{"transactions": {}, "first_seen_unix": {}}'):
                if pool is not None:
                    d.write_bytes("mempool.json", pool)
                r = d.run("--mine-mempool")
                self.assertEqual((r.returncode, r.stdout), (0, "Mempool boş. Mine edilecek transaction yok.\n"))
                self.assertEqual(d.read_bytes("chain.json"), chain)
                self.assertEqual(os.path.exists(d.data("mempool.json")), pool is not None)

    def test_files_that_do_not_load_end_the_command(self):
        with CommandDir() as d:
            r = d.run("--mine-mempool")
            self.assertEqual(r.returncode, 101)
            self.assertIn("Mine-mempool için chain yüklenemedi: No such file or directory", r.stderr)
            self.assertEqual(d.run("--mine-once", "chain.json").returncode, 0)
            d.write_bytes("pool.json", b"[1, 2")
            r = d.run("--mine-mempool", "chain.json", "pool.json")
            self.assertEqual(r.returncode, 101)
            self.assertIn("Mine-mempool için mempool yüklenemedi: Failed to deserialize mempool: ", r.stderr)
            self.assertEqual(d.read_bytes("pool.json"), b"[1, 2")

    def test_refused_block_leaves_both_files_unchanged(self):
        with CommandDir() as d:
            self.assertEqual(d.run("--mine-once", "chain.json").returncode, 0)
            bogus = {"version": 1, "inputs": [{"prev_txid": "ab" * 32, "prev_vout": 0, "signature": "00",
                                               "public_key": "02" + "11" * 32}],
                     "outputs": [{"value": 5, "address": "x"}], "locktime": 0}
            d.write_json("mempool.json", {"transactions": {"k": bogus}, "first_seen_unix": {}})
            chain, pool = d.read_bytes("chain.json"), d.read_bytes("mempool.json")
            r = d.run("--mine-mempool")
            self.assertEqual(r.returncode, 1)
            self.assertIn("Mine-mempool HATA: UTXO bulunamadı", r.stderr)
            self.assertEqual((d.read_bytes("chain.json"), d.read_bytes("mempool.json")), (chain, pool))


class ParallelMiners(unittest.TestCase):
    def test_miners_on_one_data_directory_lose_no_block(self):
        with CommandDir() as d:
            d.write_json("w.json", {"private_key": "", "public_key": "", "address": "wallet-miner"})
            commands = [d.command("--mine-once", "chain.json") for _ in range(4)]
            commands += [d.command("--mine-to-address", "w.json", "chain.json") for _ in range(2)]
            procs = [subprocess.Popen([NODE_BIN, *args], cwd=d.path, env=node_env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) for args in commands]
            results = [(p.wait(timeout=120), p.stdout.read(), p.stderr.read()) for p in procs]
            for p in procs:
                p.stdout.close()
                p.stderr.close()
            for code, out, err in results:
                self.assertEqual(code, 0, err.decode())
            chain = d.load_json("chain.json")
            self.assertEqual(len(chain["blocks"]), 7)
            self.assertEqual(len(coinbase_values(chain, TEST_MINER)), 4)
            self.assertEqual(len(coinbase_values(chain, "wallet-miner")), 2)
            heights = sorted(int(out.decode().split("new_height=")[1].split()[0]) for _, out, _ in results)
            self.assertEqual(heights, [1, 2, 3, 4, 5, 6])


class BesideARunningNode(unittest.TestCase):
    def test_commands_and_node_writing_the_same_files_lose_nothing(self):
        # The node pools transfers and mines over HTTP while mining commands
        # write the same chain and mempool files from another process.
        with RpcNode() as node:
            api = ApiClient(node)
            me = api.mined_profile("busy", blocks=14)
            token = me["session_token"]

            def command(*args):
                return run_node(["--config", node.config, *args], cwd=node.dir.path, timeout=120)

            commands = []

            def run_commands():
                for i in range(4):
                    commands.append(command("--mine-mempool" if i % 2 else "--mine-once",
                                            *([] if i % 2 else ["chain.json"])))

            http_mined = []

            def mine_over_http():
                for _ in range(3):
                    http_mined.append(ApiClient(node).post("/api/mine-one", token=token)["status"])

            replies = [None] * 12

            def send(i):
                body = {"to_address": address_of("bob"), "amount_qeln": 0.001 * (i + 1)}
                replies[i] = ApiClient(node).post("/api/profile/send-tx", body, token)

            threads = [threading.Thread(target=run_commands) for _ in range(2)]
            threads.append(threading.Thread(target=mine_over_http))
            threads += [threading.Thread(target=send, args=(i,)) for i in range(len(replies))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

            for r in commands:
                self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(http_mined, ["mined"] * 3)
            cli_blocks = sum(1 for r in commands if "new_height=" in r.stdout)
            with open(node.data("chain.json"), encoding="utf-8") as f:
                chain = json.load(f)
            self.assertEqual(len(chain["blocks"]), 1 + 14 + 3 + cli_blocks)
            self.assertEqual(len(coinbase_values(chain, TEST_MINER)), cli_blocks)
            confirmed = {t for h in range(len(chain["blocks"]))
                         for t in dict(api.get(f"/block/{h}/txs")[1])["txids"]}
            with open(node.data("mempool.json"), encoding="utf-8") as f:
                pooled = set(json.load(f)["transactions"])
            for i, reply in enumerate(replies):
                self.assertTrue(reply.get("success"), (i, reply))
                self.assertIn(reply["txid"], confirmed | pooled, f"transfer {i} was accepted and then lost")


if __name__ == "__main__":
    unittest.main()
