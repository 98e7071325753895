"""Chain-file migration of qeln-node, run as a whole program."""

import json
import os
import re
import shutil
import unittest

from commands_support import FIXTURES, CommandDir

# Two transfer inputs without a public key at height 4, no cumulative_work.
LEGACY_CHAIN = os.path.join(FIXTURES, "legacy_chain.json")
BACKUP_LINE = re.compile(r"^Backup olusturuldu: (legacy\.json\.backup-\d{8}-\d{6}(-\d+)?)$")


class MigrateChain(unittest.TestCase):
    def migrate(self, d):
        r = d.run("--migrate-chain", "legacy.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[:3], ["Legacy public_key eksik input bulundu: count=2 min_height=4 max_height=4",
                                     "  - height=4 tx_index=1 input_index=0",
                                     "  - height=4 tx_index=1 input_index=1"])
        backup = BACKUP_LINE.match(lines[3])
        self.assertIsNotNone(backup, r.stdout)
        self.assertEqual(lines[4:], ["Migration tamamlandi. Legacy compat cutoff height=60",
                                     "✓ Chain migration basarili.", ""])
        return backup.group(1)

    def test_legacy_file_is_reported_backed_up_and_rewritten(self):
        with CommandDir() as d:
            shutil.copy(LEGACY_CHAIN, d.data("legacy.json"))
            original = d.read_bytes("legacy.json")
            self.assertNotIn(b"cumulative_work", original)

            first = self.migrate(d)
            self.assertEqual(d.read_bytes(first), original)
            migrated = d.load_json("legacy.json")
            before = json.loads(original)
            self.assertEqual(list(migrated), ["blocks", "circulating_supply", "utxos", "cumulative_work"])
            self.assertEqual(migrated["blocks"], before["blocks"])
            self.assertEqual(migrated["circulating_supply"], before["circulating_supply"])
            # Five blocks at difficulty 4 carry at least 5 * 2^4 of work.
            self.assertGreaterEqual(migrated["cumulative_work"], 80)
            self.assertTrue(d.read_bytes("legacy.json").startswith(b'{\n  "blocks": [\n    {\n      "header"'))

            # Run again (often in the same second): the first backup stays.
            rewritten = d.read_bytes("legacy.json")
            second = self.migrate(d)
            self.assertNotEqual(second, first)
            self.assertEqual(d.read_bytes(first), original)
            self.assertEqual(d.read_bytes(second), rewritten)

    def test_failures_exit_1_and_change_nothing(self):
        with CommandDir() as d:
            r = d.run("--migrate-chain", "missing.json")
            self.assertEqual(r.returncode, 1)
            self.assertIn("Chain migration HATA: chain dosyasi okunamadi: No such file or directory", r.stderr)
            d.write_bytes("bad.json", b'{"blocks": 1}')
            r = d.run("--migrate-chain", "bad.json")
            self.assertEqual(r.returncode, 1)
            self.assertIn("Chain migration HATA: chain json parse edilemedi: ", r.stderr)
            self.assertEqual(d.read_bytes("bad.json"), b'{"blocks": 1}')
            self.assertEqual([n for n in os.listdir(d.data_dir) if ".backup-" in n], [])


if __name__ == "__main__":
    unittest.main()
