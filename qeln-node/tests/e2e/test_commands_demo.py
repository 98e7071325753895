"""The demo run of qeln-node (--demo), run as a whole program."""

import os
import unittest

from commands_support import TEST_MINER, CommandDir, coinbase_values

TABLE = """
▶  1. Emisyon Motoru (PS-2.2)
   R0 = 0.63887161 QELN/blok
   Lambda = 5

    Dolaşım (QELN)       Blok Ödülü (QELN)     % Arz
   ────────────────────────────────────────────────────
           1000000              0.63887161     1.00%
          10000000              9.20051544    10.00%
          50000000             47.25226583    50.00%
          90000000             85.30401621    90.00%
          99000000             93.86566004    99.00%
"""


class DemoRun(unittest.TestCase):
    def test_each_run_adds_three_blocks_to_the_configured_chain(self):
        with CommandDir() as d:
            r = d.run("--demo")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(TABLE, r.stdout)
            self.assertIn("✓ chain bulunamadı. Yeni genesis zinciri oluşturuluyor...\n", r.stdout)
            blocks = [line for line in r.stdout.split("\n") if line.startswith("   Blok #")]
            self.assertEqual(len(blocks), 3)
            for i, line in enumerate(blocks, 1):
                self.assertRegex(line, rf"^   Blok #{i} ✓  Hash: [0-9a-f]{{16}}\.\.\.  Ödül: 0\.6389 QELN$")
            self.assertIn("\n▶  4.1 Demo Transfer İşlemi Oluşturuluyor...\n   Mempool HATA: ", r.stdout)
            self.assertTrue(r.stdout.endswith("✓ Zincir dosyaya kaydedildi.\n✓  MVP-0 + MVP-1 başarıyla tamamlandı.\n"
                                              "   Sonraki: MVP-2 — P2P ağ katmanı ve kalıcı depolama\n\n"))
            self.assertEqual(len(d.load_json("chain.json")["blocks"]), 4)
            self.assertFalse(os.path.exists(d.data("mempool.json")))

            r = d.run("--demo")
            self.assertIn("✓ Mevcut chain bulundu. Zincir dosyadan yükleniyor...\n", r.stdout)
            chain = d.load_json("chain.json")
            self.assertEqual(len(chain["blocks"]), 7)
            self.assertEqual(sorted(coinbase_values(chain, TEST_MINER)), [1, 2, 3, 4, 5, 6])

    def test_an_unknown_command_is_no_demo(self):
        with CommandDir() as d:
            r = d.run("--DEMO")
            self.assertEqual(r.returncode, 2)
            self.assertFalse(os.path.exists(d.data("chain.json")))


if __name__ == "__main__":
    unittest.main()
