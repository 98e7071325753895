"""Command line, configuration resolution and start-up sequence of qeln-node."""

import os
import socket
import unittest

from qeln_harness import NodeDir, run_node, read_text

HELP_FIRST = "QELN Node CLI\n"
FALLBACK = "Uyari: config dosyasi bulunamadi, guvenli fallback ile default runtime ayarlari kullaniliyor.\n"


def tree(path):
    found = []
    for root, dirs, files in os.walk(path):
        found += [os.path.relpath(os.path.join(root, n), path) for n in dirs + files]
    return sorted(found)


class VersionAndHelp(unittest.TestCase):
    def test_version_prints_the_block_and_creates_nothing(self):
        with NodeDir() as d:
            cfg = d.write_config(node={"data_dir": "/proc/no/such/place", "network": "devnet"})
            for flag in ("--version", "-V"):
                r = run_node(["--config", cfg, flag], cwd=d.path)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0], "QELN node version 0.4.5")
                self.assertRegex(lines[1], r"^commit: [0-9a-f]{7}$")
                self.assertEqual(lines[2:], ["default_network: devnet", "build_profile: release",
                                             f"config_source: {cfg}"])
            self.assertEqual(tree(d.path), ["node.toml"])

    def test_builtin_defaults_without_any_config_file(self):
        with NodeDir() as d:
            r = run_node(["--version"], cwd=d.path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(FALLBACK))
            self.assertIn("default_network: testnet\n", r.stdout)
            self.assertIn("config_source: <builtin-default>\n", r.stdout)
            self.assertEqual(tree(d.path), [])

    def test_help_answers_before_any_file_or_network_work(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(0.2)
            url = f"http://127.0.0.1:{listener.getsockname()[1]}/update.json"
            with NodeDir() as d:
                cfg = d.write_config(node={"update_check_enabled": True, "update_check_url": url})
                for args in (["--config", cfg, "--help", "extra"], ["-h"]):
                    r = run_node(args, cwd=d.path)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.splitlines()[0], HELP_FIRST.strip(), args)
                    self.assertEqual(len(r.stdout.splitlines()), 10, args)
                    self.assertEqual(r.stderr, "", args)
                self.assertEqual(tree(d.path), ["node.toml"])
            with self.assertRaises(socket.timeout):
                listener.accept()

    def test_a_command_runs_after_the_start_up_sequence(self):
        with NodeDir() as d:
            cfg = d.write_config()
            r = run_node(["--config", cfg, "--peers", "extra"], cwd=d.path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "Known peers: 0\n")
            self.assertIn(f"Config: {cfg} | network=testnet | data_dir={d.data_dir}\n", r.stderr)
            log = read_text(os.path.join(d.data_dir, "node.log"))
            self.assertRegex(log, r"\[\d+\] \[node\] startup diagnostics \| version=0\.4\.5 commit=[0-9a-f]{7} "
                                  r"profile=release config=" + cfg + " network=testnet cwd=" + d.data_dir +
                                  r" args=\S+ --peers extra\n")
            self.assertIn(f"runtime config | rpc=127.0.0.1:{d.rpc_port} p2p=127.0.0.1:{d.p2p_port} chain=chain.json "
                          f"mempool=mempool.json profile=profile.json magic=1363496014 max_peers=8\n", log)

    def test_usage_errors_print_help_on_stderr_and_exit_2(self):
        with NodeDir() as d:
            cfg = d.write_config()
            for args in (["--bogus"], ["--HELP"], ["--migrate-chain"], ["--connect", "127.0.0.1:1"],
                         ["--create-signed-tx", "w.json", "addr"], ["--getblock", "p"]):
                r = run_node(["--config", cfg, *args], cwd=d.path)
                self.assertEqual(r.returncode, 2, args)
                self.assertIn(HELP_FIRST, r.stderr, args)
                self.assertEqual(r.stdout, "", args)
            # Nothing was mined or written beyond the start-up log.
            self.assertEqual(sorted(os.listdir(d.data_dir)), ["node.log"])

    def test_version_flag_after_a_command_is_an_ordinary_value(self):
        with NodeDir() as d:
            cfg = d.write_config()
            r = run_node(["--config", cfg, "--add-peer", "-V"], cwd=d.path)
            self.assertNotIn("QELN node version", r.stdout)
            self.assertIn("✓ Peer eklendi: -V\n", r.stdout)
            self.assertEqual(r.returncode, 0)

    def test_config_option_errors(self):
        with NodeDir() as d:
            cfg = d.write_config()
            cases = [
                (["--config", cfg, "--peers", "--config", cfg], "Config arguman hatasi: `--config` bir kez verilebilir.\n"),
                (["--peers", "--config"], "Config arguman hatasi: Kullanim: --config <path>\n"),
            ]
            for args, message in cases:
                r = run_node(args, cwd=d.path)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", message))
            self.assertEqual(tree(d.path), ["node.toml"])

    def test_config_before_or_after_the_command_is_the_same_run(self):
        with NodeDir() as d:
            cfg = d.write_config()
            before = run_node(["--config", cfg, "--peers"], cwd=d.path)
            after = run_node(["--peers", "--config", cfg], cwd=d.path)
            self.assertEqual((before.returncode, before.stderr), (after.returncode, after.stderr))


class BadInput(unittest.TestCase):
    def test_explicit_config_that_cannot_be_loaded_exits_1_and_writes_nothing(self):
        with NodeDir() as d:
            os.mkdir(d.file("folder"))
            good = read_text(d.write_config("good.toml"))
            d.write_config("syntax.toml", text="[node\nnetwork = 1\n")
            d.write_config("duplicate.toml", text='[node]\nnetwork = "a"\nnetwork = "b"\n')
            d.write_config("types.toml", text=good.replace("max_peers = 8", 'max_peers = "eight"'))
            with open(d.file("latin1.toml"), "wb") as f:
                f.write(b'[node]\nnetwork = "caf\xe9"\n')
            expected = {
                "missing.toml": "Config yuklenemedi: config read failed (missing.toml): No such file or directory (os error 2)\n",
                "folder": "Config yuklenemedi: config read failed (folder): Is a directory (os error 21)\n",
                "syntax.toml": "Config yuklenemedi: config parse failed (syntax.toml): TOML parse error at line 1",
                "duplicate.toml": "Config yuklenemedi: config parse failed (duplicate.toml): TOML parse error at line 3",
                "types.toml": 'invalid type: string "eight", expected u64',
                "latin1.toml": "Config yuklenemedi: config read failed (latin1.toml): stream did not contain valid UTF-8",
            }
            before = tree(d.path)
            for name, message in expected.items():
                for command in (["--version"], []):
                    r = run_node(["--config", name, *command], cwd=d.path)
                    self.assertEqual(r.returncode, 1, (name, r.stderr))
                    self.assertIn(message, r.stderr, name)
                    self.assertEqual(r.stdout, "", name)
            self.assertEqual(tree(d.path), before)
            self.assertFalse(os.path.exists(d.data_dir))

    def test_non_utf8_argument_is_a_panic_and_touches_no_state(self):
        with NodeDir() as d:
            logs = d.file("logs")
            r = run_node([b"--add-peer\xff"], cwd=d.path, env={"QELN_LOG_DIR": logs})
            self.assertEqual(r.returncode, 101)
            self.assertIn("argument is not valid Unicode", r.stderr)
            crash = read_text(os.path.join(logs, "crash.log")).splitlines()
            self.assertEqual(len(crash), 2)
            self.assertRegex(crash[0], r"^\[\d+\] \[node\] panic captured: .*argument is not valid Unicode")
            self.assertIn("Main worker thread panic etti", crash[1])
            self.assertFalse(os.path.exists(d.data_dir))

    def test_default_config_file_that_fails_falls_back_to_builtin(self):
        with NodeDir() as d:
            os.mkdir(d.file("config"))
            text = read_text(d.write_config())
            cut = text[:text.index("[mining]")] + text[text.index("[mempool]"):]
            d.write_config("config/testnet.toml", text=cut)
            r = run_node(["--version"], cwd=d.path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Varsayilan config yuklenemedi: config parse failed (config/testnet.toml): ", r.stderr)
            self.assertIn("missing field `mining`", r.stderr)
            self.assertTrue(r.stdout.startswith(FALLBACK))
            self.assertIn("config_source: <builtin-default>", r.stdout)

    def test_default_config_file_is_used_when_present(self):
        with NodeDir() as d:
            os.mkdir(d.file("config"))
            d.write_config("config/testnet.toml", node={"network": "fromfile"})
            r = run_node(["--version"], cwd=d.path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("Uyari", r.stdout)
            self.assertIn("default_network: fromfile\nbuild_profile: release\nconfig_source: config/testnet.toml\n", r.stdout)

    def test_data_directory_that_cannot_be_created(self):
        with NodeDir() as d:
            open(d.file("blocker"), "w").close()
            cfg = d.write_config(node={"data_dir": d.file("blocker", "data")})
            r = run_node(["--config", cfg, "--peers"], cwd=d.path)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"Data dizini olusturulamadi ({d.file('blocker', 'data')}): ", r.stderr)

    def test_mainnet_name_draws_the_warning(self):
        with NodeDir() as d:
            for network, warned in (("MainNet", True), ("mainnet2", False)):
                cfg = d.write_config(node={"network": network})
                r = run_node(["--config", cfg, "--peers"], cwd=d.path)
                self.assertEqual(r.returncode, 0)
                self.assertEqual("UYARI: mainnet config aktif, QELN mainnet henuz yayinlanmadi.\n" in r.stderr, warned)


if __name__ == "__main__":
    unittest.main()
