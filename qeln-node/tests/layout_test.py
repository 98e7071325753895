"""The node's folders include one way: ledger at the bottom; runtime, profile
and p2p above it (p2p runs on the shared runtime); rpc above those; the node
program on top. A folder that includes one above it fails here."""

import os
import re
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

ALLOWED = {
    "ledger": {"ledger"},
    "runtime": {"ledger", "runtime"},
    "profile": {"ledger", "profile"},
    "p2p": {"ledger", "runtime", "p2p"},
    "rpc": {"ledger", "runtime", "profile", "p2p", "rpc"},
    "node": {"ledger", "runtime", "profile", "p2p", "rpc", "node"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def includes_of(folder):
    for name in sorted(os.listdir(os.path.join(SRC, folder))):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(SRC, folder, name), encoding="utf-8") as f:
            for included in INCLUDE.findall(f.read()):
                yield name, included


class LayoutTest(unittest.TestCase):
    def test_every_folder_is_a_known_layer(self):
        folders = {d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d))}
        self.assertEqual(folders, set(ALLOWED))

    def test_no_folder_includes_one_above_it(self):
        wrong = []
        for folder, allowed in ALLOWED.items():
            for name, included in includes_of(folder):
                if included not in allowed:
                    wrong.append(f"{folder}/{name} includes {included}/")
        self.assertEqual(wrong, [])

    def test_main_includes_only_the_node_program(self):
        with open(os.path.join(SRC, "main.cpp"), encoding="utf-8") as f:
            self.assertEqual(set(INCLUDE.findall(f.read())), {"node"})


if __name__ == "__main__":
    unittest.main()
