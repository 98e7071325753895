"""Node start, the parent watchdog and the log folder of qeln-node."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from qeln_harness import BackgroundNode, NodeDir, free_port, read_text, run_node, wait_for_port, wait_until


def prepared_dir():
    """A NodeDir with a config and an (unloadable) chain file, so node start
    stays up without writing a chain."""
    d = NodeDir()
    cfg = d.write_config()
    os.makedirs(d.data_dir)
    open(os.path.join(d.data_dir, "chain.json"), "w").close()
    return d, cfg


class NodeStart(unittest.TestCase):
    def test_no_command_writes_the_genesis_chain_first(self):
        with NodeDir() as d:
            cfg = d.write_config()
            with BackgroundNode(["--config", cfg], cwd=d.path) as node:
                chain = os.path.join(d.data_dir, "chain.json")
                wait_until(lambda: os.path.exists(chain) or not node.alive(), timeout=20)
                out, err = node.output()
                self.assertTrue(os.path.exists(chain), err)
                self.assertIn(f"Komut verilmedi. Config RPC+P2P adresleri ile baslatiliyor: "
                              f"rpc=127.0.0.1:{d.rpc_port} p2p=127.0.0.1:{d.p2p_port}\n", out)

    def test_unloadable_chain_is_reported_and_the_node_keeps_running(self):
        d, cfg = prepared_dir()
        with d, BackgroundNode(["--config", cfg], cwd=d.path) as node:
            log = os.path.join(d.data_dir, "node.log")
            self.assertTrue(wait_until(lambda: "chain load failed | path=chain.json" in read_text(log)
                                       if os.path.exists(log) else False))
            self.assertIsNone(node.wait(0.5))
            self.assertIn("Chain dosyasi yuklenemedi (chain.json): ", node.output()[1])
            self.assertEqual(os.path.getsize(os.path.join(d.data_dir, "chain.json")), 0)

    def test_chain_link_to_a_file_not_there_is_kept_not_replaced_by_genesis(self):
        with NodeDir() as d:
            cfg = d.write_config()
            os.makedirs(d.data_dir)
            link = os.path.join(d.data_dir, "chain.json")
            os.symlink(d.file("unmounted", "chain.json"), link)
            with BackgroundNode(["--config", cfg], cwd=d.path) as node:
                self.assertTrue(wait_until(lambda: "Chain dosyasi yuklenemedi (chain.json): " in node.output()[1]
                                           or not node.alive(), timeout=20), node.output())
                self.assertIsNone(node.wait(0.3), node.output())
            self.assertTrue(os.path.islink(link))
            self.assertFalse(os.path.exists(d.file("unmounted")))

    def test_listener_alone_reports_an_unloadable_chain_but_not_a_missing_one(self):
        cases = [("chain.json", True), ("absent.json", False)]
        for chain, reported in cases:
            d, cfg = prepared_dir()
            port = free_port()
            with d, BackgroundNode(["--config", cfg, "--listen", f"127.0.0.1:{port}", chain], cwd=d.path) as node:
                self.assertTrue(wait_for_port("127.0.0.1", port), chain)
                log = read_text(os.path.join(d.data_dir, "node.log"))
                self.assertEqual(f"chain load failed | path={chain}" in log, reported, (chain, log))
                node.stop()
                self.assertEqual(f"Chain dosyasi yuklenemedi ({chain}): " in node.output()[1], reported, chain)
                self.assertFalse(os.path.exists(os.path.join(d.data_dir, "absent.json")))

    def test_logs_go_to_the_log_folder(self):
        with NodeDir() as d:
            cfg = d.write_config()
            logs = d.file("logs", "deeper")
            r = run_node(["--config", cfg, "--peers"], cwd=d.path, env={"QELN_LOG_DIR": logs})
            self.assertEqual(r.returncode, 0)
            self.assertIn("startup diagnostics", read_text(os.path.join(logs, "node.log")))
            self.assertFalse(os.path.exists(os.path.join(d.data_dir, "node.log")))
            r = run_node(["--config", cfg, "--peers"], cwd=d.path, env={"QELN_LOG_DIR": "   "})
            self.assertIn("startup diagnostics", read_text(os.path.join(d.data_dir, "node.log")))


class StopSignal(unittest.TestCase):
    def test_a_stop_signal_at_any_moment_of_the_start_ends_the_node_cleanly(self):
        # From the first instant of the process to its listeners being up. A
        # signal while the loader still runs, before any of the node's code,
        # ends it by the signal's default, with nothing opened yet; from its
        # main on, the orderly stop: code 0, whole files, no temporary left.
        for delay in (0, 0.002, 0.005, 0.007, 0.01, 0.03, 0.1, 0.3, 1.0):
            with self.subTest(delay=delay), NodeDir() as d:
                cfg = d.write_config()
                with BackgroundNode(["--config", cfg], cwd=d.path) as node:
                    time.sleep(delay)
                    node.proc.send_signal(signal.SIGTERM)
                    code = node.wait(20)
                    node.stop()
                    out, err = node.output()
                self.assertIn(code, (0, -signal.SIGTERM), (out, err))
                if out or err:
                    self.assertEqual(code, 0, (out, err))
                if os.path.isdir(d.data_dir):
                    self.assertEqual([n for n in os.listdir(d.data_dir) if n.endswith(".tmp")], [])
                    chain = os.path.join(d.data_dir, "chain.json")
                    if os.path.exists(chain):
                        with open(chain) as f:
                            self.assertEqual(json.load(f)["blocks"][0]["header"]["height"], 0)


class Watchdog(unittest.TestCase):
    def start_parent(self):
        return subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])

    def test_node_exits_0_soon_after_its_parent_ends(self):
        for form in ("{}", "+{}"):
            d, cfg = prepared_dir()
            parent = self.start_parent()
            try:
                with d, BackgroundNode(["--config", cfg], cwd=d.path,
                                       env={"QELN_DESKTOP_PARENT_PID": form.format(parent.pid)}) as node:
                    log = os.path.join(d.data_dir, "node.log")
                    self.assertTrue(wait_until(lambda: os.path.exists(log)))
                    self.assertIsNone(node.wait(0.3), "the node must run while its parent lives")
                    parent.kill()
                    parent.wait()
                    # It ends by itself, with code 0 (the exit's flushes may
                    # take a while on a busy machine).
                    self.assertEqual(node.wait(60), 0)
            finally:
                parent.kill()
                parent.wait()

    def test_pid_that_is_not_a_live_process_ends_the_node_at_once(self):
        gone = subprocess.Popen([sys.executable, "-c", "pass"])
        gone.wait()
        for pid in (str(gone.pid), "4194305", "4294967295"):
            d, cfg = prepared_dir()
            with d, BackgroundNode(["--config", cfg], cwd=d.path, env={"QELN_DESKTOP_PARENT_PID": pid}) as node:
                self.assertEqual(node.wait(5), 0, pid)

    def test_values_that_name_no_pid_are_ignored(self):
        for value in ("", "abc", "-5", " 12", "4294967296", "+", "12 "):
            d, cfg = prepared_dir()
            with d, BackgroundNode(["--config", cfg], cwd=d.path, env={"QELN_DESKTOP_PARENT_PID": value}) as node:
                log = os.path.join(d.data_dir, "node.log")
                self.assertTrue(wait_until(lambda: os.path.exists(log)), value)
                self.assertIsNone(node.wait(0.3), repr(value))


if __name__ == "__main__":
    unittest.main()
