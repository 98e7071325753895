"""Wallet and transfer commands of qeln-node, run as a whole program."""

import json
import os
import re
import stat
import unittest

from commands_support import CommandDir, coinbase_values, txid
from qeln_harness import address_of, mistyped

RECEIVER = address_of("receiver")

WALLET_LAYOUT = re.compile(
    r'\{\n      "private_key": "([0-9a-f]{64})",\n      "public_key": "(0[23][0-9a-f]{64})",\n'
    r'      "address": "(tqeln1[02-9ac-hj-np-z]{38})"\n    \}\Z')


class WalletFiles(unittest.TestCase):
    def test_saved_wallet_is_private_whole_and_never_overwritten(self):
        with CommandDir() as d:
            r = d.run("--save-wallet", "w.json")
            self.assertEqual(r.returncode, 0, r.stderr)
            m = WALLET_LAYOUT.match(d.read_bytes("w.json").decode())
            self.assertIsNotNone(m, d.read_bytes("w.json"))
            private_key, _, address = m.groups()
            self.assertEqual(r.stdout, f"✓ Wallet oluşturuldu: w.json\nAddress: {address}\n")
            self.assertNotIn(private_key, r.stdout + r.stderr)
            self.assertEqual(stat.S_IMODE(os.stat(d.data("w.json")).st_mode), 0o600)
            self.assertEqual([n for n in os.listdir(d.data_dir) if n.startswith(".w.json")], [])

            r = d.run("--wallet-address", "w.json")
            self.assertEqual((r.returncode, r.stdout), (0, address + "\n"))

            before = d.read_bytes("w.json")
            r = d.run("--save-wallet", "w.json")
            self.assertEqual(r.returncode, 101)
            self.assertIn("Wallet dosyası kaydedilemedi: ", r.stderr)
            self.assertEqual(d.read_bytes("w.json"), before)

            r = d.run("--save-wallet", "no/such/folder/w.json")
            self.assertEqual(r.returncode, 101)
            self.assertIn("Wallet dosyası kaydedilemedi: No such file or directory", r.stderr)

    def test_wallet_address_reads_only_the_address_member(self):
        secret = "5ec2e7" * 10
        cases = [
            ('{"address": "x"}', 0, "x\n", None),
            ('{"private_key": "%s", "address": "tqeln1abc", "extra": [1]}' % secret, 0, "tqeln1abc\n", None),
            ('{"private_key": "%s", "address": 5}' % secret, 101, "", "Wallet içinde address bulunamadı"),
            ('["%s", "pub", "addr"]' % secret, 101, "", "Wallet içinde address bulunamadı"),
            ('{"address": "%s"' % secret, 101, "", "Wallet JSON parse edilemedi: "),
            (None, 101, "", "Wallet dosyası okunamadı: No such file or directory"),
        ]
        with CommandDir() as d:
            for content, code, out, err in cases:
                with self.subTest(content=content):
                    path = d.data("w.json")
                    if os.path.exists(path):
                        os.remove(path)
                    if content is not None:
                        d.write_bytes("w.json", content.encode())
                    r = d.run("--wallet-address", "w.json")
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual(r.stdout, out)
                    if err:
                        self.assertIn(err, r.stderr)
                    self.assertNotIn(secret, r.stderr)

    def test_new_wallet_shows_a_fresh_key_pair(self):
        with CommandDir() as d:
            shown = []
            for _ in range(2):
                r = d.run("--new-wallet")
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.split("\n")
                self.assertEqual(lines[:3], ["═" * 30, " QELN Wallet", "═" * 30])
                self.assertRegex(lines[3], r"^Private Key: [0-9a-f]{64}$")
                self.assertRegex(lines[4], r"^Public Key : 0[23][0-9a-f]{64}$")
                self.assertRegex(lines[5], r"^Address    : tqeln1[0-9a-z]{38}$")
                self.assertEqual(lines[6:], [""])
                shown.append(lines[3])
            self.assertNotEqual(shown[0], shown[1])
            self.assertEqual(os.listdir(d.data_dir), ["node.log"])

    def test_demo_transaction_json_is_fixed(self):
        expected = ('{\n  "version": 1,\n  "inputs": [\n    {\n      "prev_txid": "abc",\n      "prev_vout": 0,\n'
                    '      "signature": "sig"\n    }\n  ],\n  "outputs": [\n    {\n      "value": 1000,\n'
                    '      "address": "qeln1bob"\n    }\n  ],\n  "locktime": 0\n}\n')
        with CommandDir() as d:
            r = d.run("--print-demo-tx-json")
            self.assertEqual((r.returncode, r.stdout), (0, expected))


class BalanceAndTransfer(unittest.TestCase):
    def mined_wallet(self, d, blocks):
        self.assertEqual(d.run("--save-wallet", "w.json").returncode, 0)
        for _ in range(blocks):
            r = d.run("--mine-to-address", "w.json")
            self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(d.read_bytes("w.json"))

    def test_signed_transfer_spends_a_mature_output_and_is_minable(self):
        with CommandDir() as d:
            wallet = self.mined_wallet(d, 3)
            paid = coinbase_values(d.load_json("chain.json"), wallet["address"])
            self.assertEqual(sorted(paid), [1, 2, 3])
            r = d.run("--wallet-balance", "w.json")
            total = sum(paid.values())
            self.assertEqual(r.stdout, f"Address: {wallet['address']}\nBalance satoshi: {total}\n"
                                       f"Balance QELN: {total / 1e8:.8f}\n")

            r = d.run("--create-signed-tx", "w.json", RECEIVER, "+1000")
            self.assertEqual(r.returncode, 0, r.stderr)
            tx = json.loads(r.stdout)
            self.assertEqual(len(tx["inputs"]), 1)
            spent = d.load_json("chain.json")["utxos"]["entries"][f"{tx['inputs'][0]['prev_txid']}:0"]
            # At the next height (4) only the coinbases of heights 1 and 2 are mature.
            self.assertLessEqual(spent["block_height"], 2)
            self.assertEqual(tx["inputs"][0]["public_key"], wallet["public_key"])
            # The default fee floor is 10,000 base units.
            value = spent["output"]["value"]
            self.assertEqual(tx["outputs"], [{"value": 1000, "address": RECEIVER},
                                             {"value": value - 1000 - 10000, "address": wallet["address"]}])

            d.write_json("mempool.json", {"transactions": {txid(tx): tx}, "first_seen_unix": {}})
            r = d.run("--mine-mempool")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("✓ Mempool block içine alındı | new_height=4 mempool_cleared=true\n", r.stdout)
            self.assertEqual(d.load_json("mempool.json")["transactions"], {})
            d.write_json("receiver.json", {"private_key": "", "public_key": "", "address": RECEIVER})
            self.assertIn("Balance satoshi: 1000\n", d.run("--wallet-balance", "receiver.json").stdout)

    def test_transfer_errors(self):
        with CommandDir() as d:
            wallet = self.mined_wallet(d, 3)
            d.write_json("empty.json", {"private_key": wallet["private_key"], "public_key": wallet["public_key"],
                                        "address": "tqeln1nothinghere"})
            paid = coinbase_values(d.load_json("chain.json"), wallet["address"])
            largest = max(paid[1], paid[2])  # the mature ones at height 4
            to = RECEIVER
            cases = [
                (("missing.json", to, "12abc"), "Amount u64 olmalı: invalid digit found in string"),
                (("w.json", to, ""), "Amount u64 olmalı: cannot parse integer from empty string"),
                (("w.json", to, "18446744073709551616"), "Amount u64 olmalı: number too large to fit in target type"),
                (("w.json", to, str(largest - 10000 + 1)), "Yetersiz bakiye"),
                (("w.json", to, "18446744073709551615"), "Yetersiz bakiye"),
                (("empty.json", to, "1"), "Wallet için uygun UTXO bulunamadı"),
                (("w.json", "a:b", "1"), "Hedef adres kullanılamaz: invalid recipient address: "),
                (("missing.json", to, "1"), "Wallet dosyası okunamadı: "),
                (("w.json", to, "1", "nochain.json"), "Chain dosyası yüklenemedi: "),
            ]
            # A mistyped recipient is refused before the wallet is read.
            cases += [(("missing.json", bad, "1"), f"Hedef adres kullanılamaz: invalid recipient address: {why}")
                      for bad, why in mistyped(RECEIVER)]
            for args, err in cases:
                with self.subTest(args=args):
                    r = d.run("--create-signed-tx", *args)
                    self.assertEqual(r.returncode, 101, r.stdout)
                    self.assertIn(err, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertNotIn(wallet["private_key"], r.stderr)
            # The largest output pays exactly amount + fee: one output, no change.
            r = d.run("--create-signed-tx", "w.json", to, str(largest - 10000))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout)["outputs"], [{"value": largest - 10000, "address": to}])

    def test_only_immature_coinbases_leave_nothing_to_spend(self):
        with CommandDir() as d:
            self.mined_wallet(d, 1)
            r = d.run("--wallet-balance", "w.json")
            self.assertIn("Balance satoshi: 63887161\nBalance QELN: 0.63887161\n", r.stdout)
            r = d.run("--create-signed-tx", "w.json", RECEIVER, "1")
            self.assertEqual(r.returncode, 101)
            self.assertIn("Wallet için uygun UTXO bulunamadı", r.stderr)

    def test_balance_needs_a_whole_wallet_and_a_chain(self):
        with CommandDir() as d:
            d.write_json("partial.json", {"address": "x"})
            d.write_json("whole.json", {"private_key": "", "public_key": "", "address": "x"})
            cases = [(("partial.json",), "Wallet dosyası okunamadı: Wallet JSON parse edilemedi: "),
                     (("whole.json",), "Chain dosyası yüklenemedi: No such file or directory")]
            for args, err in cases:
                r = d.run("--wallet-balance", *args)
                self.assertEqual(r.returncode, 101)
                self.assertIn(err, r.stderr)
            self.assertEqual(d.run("--mine-once", "other.json").returncode, 0)
            r = d.run("--wallet-balance", "whole.json", "other.json", "ignored")
            self.assertEqual(r.stdout, "Address: x\nBalance satoshi: 0\nBalance QELN: 0.00000000\n")


if __name__ == "__main__":
    unittest.main()
