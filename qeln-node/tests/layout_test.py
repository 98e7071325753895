"""Both programs' folders include one way, and a folder that includes one
above it fails here.

The node: ledger at the bottom; runtime, profile and p2p above it (p2p runs
on the shared runtime); rpc above those; the node program on top.

The desktop: one library per folder, each including only the folders it
links (and what those link), with the node's ledger and runtime below them
all; app (the handle's types) at the bottom, the GTK window on top."""

import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SRC = os.path.join(ROOT, "qeln-node", "src")
DESKTOP_SRC = os.path.join(ROOT, "apps", "qeln-desktop", "src")

ALLOWED = {
    "ledger": {"ledger"},
    "runtime": {"ledger", "runtime"},
    "profile": {"ledger", "profile"},
    "p2p": {"ledger", "runtime", "p2p"},
    "rpc": {"ledger", "runtime", "profile", "p2p", "rpc"},
    "node": {"ledger", "runtime", "profile", "p2p", "rpc", "node"},
}

# What each desktop folder's library links directly (src/CMakeLists.txt).
DESKTOP_LINKS = {
    "app": set(),
    "state": {"app"},
    "logs": {"state"},
    "settings": {"logs"},
    "node": {"logs"},
    "reports": {"node", "net", "tor"},
    "net": {"state"},
    "ddns": {"net", "settings"},
    "tor": {"net", "node"},
    "seed": {"ddns", "tor", "reports"},
    "supervisor": {"seed"},
    "onboarding": {"seed"},
    "lifecycle": {"supervisor", "onboarding"},
    "tray": {"lifecycle"},
    "commands": {"reports", "settings", "seed", "onboarding"},
    "window": {"commands", "lifecycle", "tray"},
}
# The node's libraries every desktop library links.
NODE_BELOW_DESKTOP = {"ledger", "runtime"}


def below(folder, links):
    seen = set()
    todo = [folder]
    while todo:
        for linked in links[todo.pop()]:
            if linked not in seen:
                seen.add(linked)
                todo.append(linked)
    return seen


DESKTOP_ALLOWED = {
    folder: {folder} | below(folder, DESKTOP_LINKS) | NODE_BELOW_DESKTOP for folder in DESKTOP_LINKS
}

LINK = re.compile(r"target_link_libraries\(qeln_desktop_(\w+)([^)]*)\)")


def desktop_build_links():
    """What src/CMakeLists.txt and window/CMakeLists.txt link, per folder."""
    links = {}
    for cmake in ("CMakeLists.txt", os.path.join("window", "CMakeLists.txt")):
        with open(os.path.join(DESKTOP_SRC, cmake), encoding="utf-8") as f:
            for target, rest in LINK.findall(f.read()):
                links[target] = set(re.findall(r"\bqeln_desktop_(\w+)", rest))
    return links


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def includes_of(src, folder):
    for name in sorted(os.listdir(os.path.join(src, folder))):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(src, folder, name), encoding="utf-8") as f:
            for included in INCLUDE.findall(f.read()):
                yield name, included


def wrong_includes(src, allowed):
    wrong = []
    for folder, ok in allowed.items():
        for name, included in includes_of(src, folder):
            if included not in ok:
                wrong.append(f"{folder}/{name} includes {included}/")
    return wrong


def folders_of(src):
    return {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}


def main_includes(src):
    with open(os.path.join(src, "main.cpp"), encoding="utf-8") as f:
        return set(INCLUDE.findall(f.read()))


# Each program: its source folder, what each folder may include, and what
# its main.cpp may include.
PROGRAMS = {
    "node": (SRC, ALLOWED, {"node"}),
    "desktop": (DESKTOP_SRC, DESKTOP_ALLOWED, {"window", "runtime"}),
}


class LayoutTest(unittest.TestCase):
    def test_every_folder_is_a_known_layer(self):
        for program, (src, allowed, _) in PROGRAMS.items():
            with self.subTest(program):
                self.assertEqual(folders_of(src), set(allowed))

    def test_no_folder_includes_one_above_it(self):
        for program, (src, allowed, _) in PROGRAMS.items():
            with self.subTest(program):
                self.assertEqual(wrong_includes(src, allowed), [])

    def test_main_includes_only_the_top(self):
        for program, (src, _, top) in PROGRAMS.items():
            with self.subTest(program):
                self.assertEqual(main_includes(src), top)

    def test_the_desktop_layers_are_those_its_build_links(self):
        # app is headers only, with no library of its own.
        expected = {folder: links - {"app"} for folder, links in DESKTOP_LINKS.items() if folder != "app"}
        self.assertEqual(desktop_build_links(), expected)


if __name__ == "__main__":
    unittest.main()
