"""Header sync, block download, fork choice across nodes, orphans and the
bootstrap task, with several qeln-node processes on loopback."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from qeln_harness import NODE_BIN, node_env
from p2p_support import (P2PNode, FakePeer, block_message, compact, exchange, frame, header_hash, message, genesis_only,
                         mempool_ids, signed_transfer, tx_message, txid, wait_for, wallet_with_coins)

SYNC_LINE = ("Branch-aware sync sonucu | peer_height={} local_before={} local_after={} adopted={} ancestor={} "
             "downloaded_blocks={} remote_work={} local_work_before={} local_work_after={}\n")


def work(chain):
    return int(chain["cumulative_work"])


def zero_bits(hash_hex):
    return 256 - int(hash_hex, 16).bit_length()


def work_of(d, hash_hex):
    """The work a header of difficulty d with this hash carries."""
    zeros = zero_bits(hash_hex)
    value = 2 ** d if d < 127 else 2 ** 128 - 1
    if zeros > d:
        value += 2 ** min(zeros - d, 126) - 1
    return min(value, 2 ** 128 - 1)


def block_work(header):
    return work_of(header["difficulty"], header_hash(header))


def headers_page(blocks, claim=1):
    """The Headers reply for blocks[1:] from blocks[0], works multiplied by
    `claim`."""
    entries, total = [], 0
    for b in blocks[:1]:
        total += block_work(b["header"])
    for b in blocks[1:]:
        h = b["header"]
        total += block_work(h)
        entries.append({"height": h["height"], "hash": header_hash(h), "prev_hash": h["prev_hash"],
                        "timestamp": h["timestamp"], "difficulty": h["difficulty"], "cumulative_work": total * claim})
    return message("Headers", heights=[e["height"] for e in entries],
                   common_ancestor_hash=header_hash(blocks[0]["header"]),
                   common_ancestor_height=blocks[0]["header"]["height"], headers=entries)


def orphan_heights(node):
    """The heights of the orphans in the node's file (None while it has none)."""
    try:
        return sorted(r["height"] for r in node.load_json("orphans.json")["by_hash"].values())
    except (OSError, ValueError):
        return None


def orphan_block(height, tag):
    """A block at `height` whose parent nobody has (its hash named by `tag`),
    meeting its own difficulty: parked as an orphan."""
    coinbase = {"version": 1, "inputs": [{"prev_txid": "0" * 64, "prev_vout": 4294967295,
                                          "signature": f"coinbase:{tag}"}],
                "outputs": [{"value": 1, "address": "x"}], "locktime": 0}
    header = {"version": 1, "prev_hash": hashlib.sha256(tag.encode()).hexdigest(), "merkle_root": txid(coinbase),
              "timestamp": 1700000000, "difficulty": 1, "nonce": 0, "height": height}
    while int(header_hash(header), 16) >> 255:
        header["nonce"] += 1
    return {"header": header, "transactions": [coinbase]}


class HeaderSync(unittest.TestCase):
    def test_sync_downloads_the_longer_chain_once(self):
        with P2PNode() as a, P2PNode() as b:
            a.mine(5)
            genesis_only(b)
            before = work(b.chain())
            with a.serving():
                r = b.run("--sync", a.address)
                self.assertEqual(r.returncode, 0, r.stderr)
                remote = work(a.chain())
                self.assertEqual(r.stdout, SYNC_LINE.format(5, 0, 5, "true", 0, 5, remote, before, remote))
                self.assertEqual(b.chain()["blocks"], a.chain()["blocks"])

                r = b.run("--sync", a.address)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, SYNC_LINE.format(5, 5, 5, "false", 5, 0, remote, remote, remote))
                # The syncing node announced no address of its own.
                self.assertFalse(os.path.exists(a.data("known_peers.json")))

    def test_heavier_branch_wins_and_the_losers_transactions_return_to_its_mempool(self):
        with P2PNode() as a, P2PNode() as b:
            wallet_with_coins(b, 3)
            shutil.copy(b.data("chain.json"), a.data("chain.json"))
            # B pools a transfer from a peer and mines it into a block of its own.
            tx = signed_transfer(b)
            with b.serving():
                self.assertIsNotNone(b.request(tx_message(tx)))
            self.assertIn(txid(tx), mempool_ids(b))
            r = b.run("--mine-mempool")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(mempool_ids(b), set())
            a.mine(2)
            while work(a.chain()) <= work(b.chain()):
                a.mine(1)
            with a.serving():
                r = b.run("--sync", a.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(" adopted=true ancestor=3 ", r.stdout)
            self.assertEqual(b.chain()["blocks"], a.chain()["blocks"])
            self.assertEqual(mempool_ids(b), {txid(tx)})

    def test_a_pushed_block_without_its_parent_waits_until_the_parent_arrives(self):
        with P2PNode() as a, P2PNode() as b:
            a.mine(3)
            shutil.copy(a.data("chain.json"), b.data("chain.json"))
            a.mine(2)
            blocks = a.chain()["blocks"]
            with b.serving():
                reply = b.request(block_message(blocks[5]))
                self.assertEqual(json.loads(reply)["HelloAck"]["height"], 3)
                # The store is written behind the reply, a second or so later.
                self.assertTrue(wait_for(lambda: orphan_heights(b) == [5], timeout=20), orphan_heights(b))
                self.assertEqual(b.height(), 3)
                reply = b.request(block_message(blocks[4]))
                self.assertEqual(json.loads(reply)["HelloAck"]["height"], 3)  # the height before the import
                self.assertTrue(b.wait_output("new_height=5\n"), b.output())
                self.assertIn("block imported | peer=127.0.0.1 hash=", b.output()[0])
                self.assertTrue(wait_for(lambda: orphan_heights(b) == [], timeout=20), orphan_heights(b))
            self.assertEqual(b.chain()["blocks"], blocks)

    def test_a_stop_by_sigterm_or_sigint_writes_the_orphan_parked_just_before(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), P2PNode() as a, P2PNode() as b:
                a.mine(3)
                shutil.copy(a.data("chain.json"), b.data("chain.json"))
                a.mine(2)
                blocks = a.chain()["blocks"]
                process = b.start()
                reply = b.request(block_message(blocks[5]))
                self.assertEqual(json.loads(reply)["HelloAck"]["height"], 3)
                # Parked in memory and due a second later: the stop comes first.
                process.proc.send_signal(sig)
                code = process.wait(30)
                self.assertEqual(orphan_heights(b), [5])
                self.assertEqual(code, 0, process.output())

    def test_stops_while_orphans_are_pushed_keep_every_orphan_acknowledged(self):
        # Round after round: pushes from several peers at once, a SIGTERM in
        # their midst, pushes on until the node is gone. Whatever the node
        # acknowledged is in its orphan file afterwards: once the stop
        # begins it takes no new push, and it flushes after those it took.
        rounds, pushers, per_round, before_signal = 12, 4, 150, 40
        with P2PNode() as b:
            genesis_only(b)
            acknowledged, after_signal = set(), 0
            for r in range(rounds):
                process = b.start()
                lock = threading.Lock()
                state = {"pushed": 0, "signalled": False}

                def push(k):
                    nonlocal after_signal
                    for i in range(per_round):
                        with lock:
                            if state["pushed"] >= per_round:
                                return
                            state["pushed"] += 1
                            n = r * per_round + state["pushed"]
                            signalled = state["signalled"]
                        block = orphan_block(2 + n % 2000, f"{r}-{k}-{i}")
                        try:
                            reply = exchange(b.p2p_port, frame(block_message(block)), timeout=10)
                        except OSError:
                            return  # the listener is closed
                        if reply is not None and "HelloAck" in reply:
                            with lock:
                                acknowledged.add(header_hash(block["header"]))
                                after_signal += signalled

                threads = [threading.Thread(target=push, args=(k,)) for k in range(pushers)]
                for t in threads:
                    t.start()
                wait_for(lambda: state["pushed"] >= before_signal, timeout=30)
                with lock:
                    state["signalled"] = True
                process.proc.send_signal(signal.SIGTERM)
                code = process.wait(30)
                for t in threads:
                    t.join(30)
                process.stop()
                self.assertEqual(code, 0, process.output())
            parked = set(b.load_json("orphans.json")["by_hash"])
            print(f"\n{len(acknowledged)} orphans acknowledged in {rounds} stops, {after_signal} of them after "
                  f"the signal was sent; {len(acknowledged - parked)} missing from the file; "
                  f"load {os.getloadavg()[0]:.1f}")
            self.assertGreater(len(acknowledged), rounds * before_signal // 2)
            self.assertEqual(acknowledged - parked, set())

    def test_a_sync_command_writes_its_change_of_the_orphan_store_before_it_ends(self):
        with P2PNode() as a, P2PNode() as b:
            a.mine(3)
            shutil.copy(a.data("chain.json"), b.data("chain.json"))
            a.mine(2)
            blocks = a.chain()["blocks"]
            with b.serving():
                b.request(block_message(blocks[5]))
                self.assertTrue(wait_for(lambda: orphan_heights(b) == [5], timeout=20), orphan_heights(b))
            with a.serving():
                r = b.run("--sync", a.address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(b.chain()["blocks"], blocks)
            # The downloaded branch holds the parked block: the import drops it.
            self.assertEqual(orphan_heights(b), [])

    def test_bootstrap_task_keeps_a_serving_node_in_step(self):
        with P2PNode() as a:
            a.mine(3)
            with a.serving(), P2PNode(node={"bootstrap_peers": [a.address]}) as b:
                b.start()
                self.assertTrue(wait_for(lambda: "sync ok |" in b.log(), timeout=20), b.log())
                self.assertIn(f"[bootstrap-sync] sync ok | peer={a.address} local_before=0 local_after=3 "
                              "adopted=true downloaded_blocks=3\n", b.log())
                self.assertEqual(b.load_json("known_peers.json"), {"peers": [a.address]})
                self.assertEqual(b.height(), 3)


class LyingPeers(unittest.TestCase):
    def peer_for(self, blocks, page):
        def answer(request):
            if request.variant == "Hello":
                return message("HelloAck", version=1, height=len(blocks) - 1, listen_addr=None)
            if request.variant == "GetHeaders":
                return page
            if request.variant == "GetBlock":
                return block_message(blocks[request.fields["height"]])
            return None
        return FakePeer(answer)

    def setUp(self):
        self.b = P2PNode()
        self.b.mine(3)
        self.other = P2PNode()
        wallet_with_coins(self.other, 2)  # another branch on the same genesis
        self.blocks = self.other.chain()["blocks"]
        # A block's work grows with the extra zero bits its hash happens to
        # have: mine on until the local chain really is the heavier one.
        while int(self.b.chain()["cumulative_work"]) <= int(self.other.chain()["cumulative_work"]):
            self.b.mine(1)
        self.local_height = len(self.b.chain()["blocks"]) - 1
        self.before = {n: self.b.read_bytes(n) for n in ("chain.json",)}

    def tearDown(self):
        self.assertEqual({n: self.b.read_bytes(n) for n in self.before}, self.before)
        self.assertFalse(os.path.exists(self.b.data("mempool.json")))
        self.b.cleanup()
        self.other.cleanup()

    def test_a_page_that_does_not_chain_ends_the_sync(self):
        page = json.loads(headers_page(self.blocks))
        page["Headers"]["headers"][1]["prev_hash"] = "b" * 64
        with self.peer_for(self.blocks, json.dumps(page)) as peer:
            r = self.b.run("--sync", peer.address)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Sync HATA: headers prev_hash mismatch at height=2: expected=" +
                      header_hash(self.blocks[1]["header"]) + " got=" + "b" * 64, r.stderr)
        self.assertNotIn("GetBlock", [r.variant for r in peer.requests])

    def test_a_claim_beyond_the_headers_own_difficulties_is_refused_before_any_block(self):
        page = headers_page(self.blocks, claim=1000)
        claimed = json.loads(page)["Headers"]["headers"][0]["cumulative_work"]
        with self.peer_for(self.blocks, page) as peer:
            r = self.b.run("--sync", peer.address)
        self.assertEqual(r.returncode, 1, r.stdout)
        given = claimed // 1000
        reason = f"headers claim more work than their difficulties give: height=1 claimed={claimed} given={given}"
        self.assertIn("Sync HATA: " + reason, r.stderr)
        self.assertIn(f"peer penalized | peer=127.0.0.1:{peer.address.rsplit(':', 1)[1]} score=-1 reason={reason}",
                      r.stdout)
        self.assertNotIn("GetBlock", [r.variant for r in peer.requests])


def padded_chain(genesis, count, pad_bytes, zeros=lambda height: (1, 256)):
    """`count` blocks on `genesis` that each carry the same coinbase padded
    to `pad_bytes`: right hashes, right links, a real proof of work at
    difficulty 1 (the hash of the block at a height with as many leading
    zero bits as zeros(height) allows, lowest and highest), and no chance of
    passing fork choice."""
    coinbase = {"version": 1, "inputs": [{"prev_txid": "0" * 64, "prev_vout": 4294967295,
                                          "signature": "coinbase:" + "x" * pad_bytes}],
                "outputs": [{"value": 1, "address": "x"}], "locktime": 0}
    tx_text = compact(coinbase)
    root = txid(coinbase)
    headers, prev = [], header_hash(genesis["header"])
    for height in range(1, count + 1):
        h = {"version": 1, "prev_hash": prev, "merkle_root": root, "timestamp": genesis["header"]["timestamp"] + height,
             "difficulty": 1, "nonce": 0, "height": height}
        least, most = zeros(height)
        while not least <= zero_bits(header_hash(h)) <= most:
            h["nonce"] += 1
        headers.append(h)
        prev = header_hash(h)
    return headers, tx_text


def lying_peer(genesis, headers, tx_text, named=lambda hash_hex: 1):
    """The answers of a peer serving `headers` (padded_chain) as its chain,
    its header entries naming the difficulty named(hash) and claiming the
    work that follows from it (the blocks carry difficulty 1)."""
    def answer(request):
        variant, fields = request.variant, request.fields
        if variant == "Hello":
            return message("HelloAck", version=1, height=len(headers), listen_addr=None)
        if variant == "GetHeaders":
            entries, total = [], block_work(genesis["header"])
            for h in headers:
                hash_hex = header_hash(h)
                total += work_of(named(hash_hex), hash_hex)
                entries.append({"height": h["height"], "hash": hash_hex, "prev_hash": h["prev_hash"],
                                "timestamp": h["timestamp"], "difficulty": named(hash_hex), "cumulative_work": total})
            return message("Headers", heights=[e["height"] for e in entries],
                           common_ancestor_hash=header_hash(genesis["header"]), common_ancestor_height=0,
                           headers=entries)
        if variant == "GetBlock":
            h = headers[fields["height"] - 1]
            data = '{"header":' + compact(h) + ',"transactions":[' + tx_text + ']}'
            return message("Block", height=h["height"], hash=header_hash(h), tx_count=1, data=data)
        return None
    return answer


def vm_kib(pid, field):
    """A size of /proc/<pid>/status in KiB (an AttributeError once the
    process has given its memory up)."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


class LyingPeerMemory(unittest.TestCase):
    def test_a_peer_serving_endless_heavy_blocks_costs_bounded_memory(self):
        cap = 32 * 1024 * 1024
        with P2PNode(p2p={"max_sync_memory_bytes": cap}) as b:
            genesis_only(b)
            while work(b.chain()) < 300:
                b.mine(1)
            genesis = b.chain()["blocks"][0]

            def zeros(height):
                # Heavy only at the far end (work 2 a block up to 300, 129
                # beyond): the part that fits in memory does not outweigh
                # the local chain, the whole does.
                return (1, 1) if height <= 300 else (8, 8)

            headers, tx_text = padded_chain(genesis, 400, 1024 * 1024, zeros)  # 400 MiB in all
            with FakePeer(lying_peer(genesis, headers, tx_text)) as liar:
                code, out, err, lying_kib = run_measured(b, liar.address)
            asked = [r.fields["height"] for r in liar.requests if r.variant == "GetBlock"]
            self.assertEqual(code, 1, (out, err))
            self.assertIn("Sync HATA: sync branch refused: the blocks up to height=32 need more than "
                          f"max_sync_memory_bytes={cap} and do not outweigh the local chain", err)
            self.assertLess(max(asked), 60, "the download stopped at the cap, bar the requests in flight")

            # The same command with nothing to download, for the size of the process itself.
            with b.serving():
                code, out, err, idle_kib = run_measured(b, b.address)
            self.assertEqual(code, 0, err)
            if os.environ.get("QELN_SANITIZER"):
                self.skipTest("a sanitized node's heap holds freed blocks back: its size is not the node's")
            grown_mib = (lying_kib - idle_kib) / 1024
            # The blocks kept (the cap) and those being decoded (four at a
            # time, each a few times its size for a moment) at most; far
            # below the 400 MiB the peer offered.
            self.assertLess(grown_mib, cap / (1024 * 1024) + 16, (lying_kib, idle_kib))

    # A peer claiming more work than its blocks of difficulty 1 carry: its
    # header entries name the difficulty their hashes meet (8 or more).
    CAP = 8 * 1024 * 1024
    LIAR = "127.0.0.9"

    def lying_blocks(self, node):
        genesis = node.chain()["blocks"][0]
        headers, tx_text = padded_chain(genesis, 48, 512 * 1024, lambda height: (8, 256))  # 24 MiB, three caps
        return lying_peer(genesis, headers, tx_text, zero_bits)

    def test_a_peer_whose_blocks_do_not_deliver_its_claim_is_banned_and_held_to_the_cap(self):
        with P2PNode(p2p={"max_sync_memory_bytes": self.CAP, "bad_peer_ban_threshold": -1}) as b:
            genesis_only(b)
            with FakePeer(self.lying_blocks(b), host=self.LIAR) as liar:
                code, out, err, lying_kib = run_measured(b, liar.address)
            asked = [r.fields["height"] for r in liar.requests if r.variant == "GetBlock"]
            self.assertEqual(code, 1, (out, err))
            self.assertIn("Sync HATA: ", err)
            self.assertIn(f"peer penalized | peer={self.LIAR} score=-1 reason=sync blocks do not deliver the "
                          "claimed work: height=", out)
            self.assertLess(max(asked), 30, "the download stopped at the cap, bar the requests in flight")
            self.assertIn(self.LIAR, b.load_json("peer_reputation.json")["banned"])
            with b.serving():
                code, out, err, idle_kib = run_measured(b, b.address)
                self.assertEqual(code, 0, err)
                # The node's listener refuses the banned peer.
                self.assertIsNone(b.request(message("Ping", nonce=1), source=self.LIAR))
                self.assertTrue(b.wait_output(f"banned peer rejected: {self.LIAR}\n", stream=1), b.output())
            if os.environ.get("QELN_SANITIZER"):
                self.skipTest("a sanitized node's heap holds freed blocks back: its size is not the node's")
            grown = (lying_kib - idle_kib) * 1024
            # The cap, and a margin for the replies being decoded (four at a
            # time) and the allocator's own.
            self.assertLess(grown, self.CAP + 8 * 1024 * 1024, (lying_kib, idle_kib))

    def test_the_bootstrap_task_bans_such_a_peer_and_gives_the_memory_back(self):
        with P2PNode() as setup:
            genesis_only(setup)
            answer = self.lying_blocks(setup)
            chain = setup.read_bytes("chain.json")
        with FakePeer(answer, host=self.LIAR) as liar, \
                P2PNode(node={"bootstrap_peers": [liar.address]},
                        p2p={"max_sync_memory_bytes": self.CAP, "bad_peer_ban_threshold": -1}) as b:
            b.write_bytes("chain.json", chain)
            process = b.start()
            self.assertTrue(b.wait_output(f"peer penalized | peer={self.LIAR} score=-1 reason=sync blocks do not "
                                          "deliver the claimed work: height=", timeout=30), b.output())
            self.assertTrue(wait_for(lambda: "sync failed | peer=" in b.log(), timeout=10), b.log())
            peak = vm_kib(process.proc.pid, "VmHWM")
            # What the attempt held goes back before the next pass (30 s on);
            # a sanitized node's heap holds freed blocks back.
            if not os.environ.get("QELN_SANITIZER"):
                self.assertTrue(wait_for(lambda: vm_kib(process.proc.pid, "VmRSS") < peak - self.CAP / 2 / 1024,
                                         timeout=10), (peak, vm_kib(process.proc.pid, "VmRSS")))
            # The score file is written behind the change.
            banned = lambda: os.path.exists(b.data("peer_reputation.json")) and \
                self.LIAR in b.load_json("peer_reputation.json")["banned"]
            self.assertTrue(wait_for(banned), b.output())
            self.assertIsNone(b.request(message("Ping", nonce=1), source=self.LIAR))


def run_measured(node, peer):
    """Runs --sync against `peer`; exit code, output and the process's peak
    resident size in KiB. The peak is the kernel's own (VmHWM), read while
    the process runs: its resource use would count the size of this test
    process, which it had before its exec."""
    proc = subprocess.Popen([NODE_BIN, "--config", node.cfg, "--sync", peer], cwd=node.path, env=node_env(node.env),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out_chunks, err_chunks = [], []
    readers = [threading.Thread(target=lambda f=f, c=c: c.append(f.read()), daemon=True)
               for f, c in ((proc.stdout, out_chunks), (proc.stderr, err_chunks))]
    for t in readers:
        t.start()
    peak = 0
    while proc.poll() is None:
        try:
            peak = max(peak, vm_kib(proc.pid, "VmHWM"))
        except (OSError, AttributeError):
            pass  # ended between the look and the read
        time.sleep(0.001)
    for t in readers:
        t.join()
    proc.stdout.close()
    proc.stderr.close()
    return (proc.returncode, b"".join(out_chunks).decode("utf-8", "replace"),
            b"".join(err_chunks).decode("utf-8", "replace"), peak)


if __name__ == "__main__":
    unittest.main()
