"""The listener under floods: idle connections by the thousand, a pool of
slow senders, and peers dripping their frames a byte at a time must not keep
a normal peer out: every one of its pings is answered; peers asking for a
block of megabytes and never reading it cost bounded memory, get no reward
and keep no one out. (How fast is the benchmarks' business.) The clients
use 127.x source addresses of their own."""

import contextlib
import json
import os
import selectors
import socket
import threading
import time
import unittest

from qeln_harness import wait_until
from test_http_busy import SANITIZED, vm_kib
from p2p_support import TEST_MINER, P2PNode, block_message, compact, exchange, frame, genesis_only, header_hash, \
    message, txid


def padded_block(parent, pad_bytes):
    """A valid block on `parent` whose coinbase is padded to `pad_bytes`."""
    coinbase = {"version": 1, "inputs": [{"prev_txid": "0" * 64, "prev_vout": 4294967295,
                                          "signature": "coinbase:" + "x" * pad_bytes}],
                "outputs": [{"value": 1, "address": TEST_MINER}], "locktime": 0}
    h = {"version": 1, "prev_hash": header_hash(parent["header"]), "merkle_root": txid(coinbase),
         "timestamp": parent["header"]["timestamp"] + 1, "difficulty": parent["header"]["difficulty"], "nonce": 0,
         "height": parent["header"]["height"] + 1}
    while int(header_hash(h), 16) >> (256 - h["difficulty"]):
        h["nonce"] += 1
    return {"header": h, "transactions": [coinbase]}


class ClientThreads:
    """Client threads (self.threads) that run from `with` until its end,
    told to stop by self.stopping."""

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=30)


class NeverReads(ClientThreads):
    """`slots` connections from `sources` in turn, each asking `request` and
    then reading nothing for `hold` seconds; then it reads what the node
    still sends, and whether the node ended the stream, and opens the next.
    Slot i starts i * `stagger` seconds in."""

    def __init__(self, port, sources, slots, request, hold, stagger):
        self.port, self.sources, self.request, self.hold = port, sources, request, hold
        self.stopping = threading.Event()
        self.ended = []  # (bytes the node sent, whether it ended the stream)
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._slot, args=(i, i * stagger), daemon=True) for i in range(slots)]

    def _slot(self, i, delay):
        if self.stopping.wait(delay):
            return
        while not self.stopping.is_set():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                s.bind((self.sources[i % len(self.sources)], 0))
                s.connect(("127.0.0.1", self.port))
                s.sendall(self.request)
            except OSError:
                s.close()
                continue
            if self.stopping.wait(self.hold):
                s.close()  # read nothing of it at all
                return
            received, ended = 0, False
            s.settimeout(3)
            try:
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        ended = True
                        break
                    received += len(chunk)
            except ConnectionResetError:
                ended = True
            except OSError:
                pass
            s.close()
            with self.lock:
                self.ended.append((received, ended))



class Pool:
    """Keeps `size` connections open from the given source addresses, each
    sending `prefix` once and, with `close_after` seconds, closing itself
    then; one that is closed is opened again at once."""

    def __init__(self, port, sources, size, prefix=b"", close_after=None):
        self.port, self.sources, self.size, self.prefix = port, sources, size, prefix
        self.close_after = close_after
        self.opened_at = {}
        self.selector = selectors.DefaultSelector()
        self.opened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((self.sources[self.opened % len(self.sources)], 0))
            s.connect(("127.0.0.1", self.port))
            if self.prefix:
                s.sendall(self.prefix)
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.opened += 1
        self.opened_at[s] = time.monotonic()
        self.selector.register(s, selectors.EVENT_READ)

    def _close(self, s):
        self.selector.unregister(s)
        self.opened_at.pop(s, None)
        s.close()

    def _run(self):
        while len(self.selector.get_map()) < self.size and not self.stopping.is_set():
            self._open_one()
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.05):
                try:
                    closed = key.fileobj.recv(4096) == b""
                except OSError:
                    closed = True
                if closed:
                    self._close(key.fileobj)
            if self.close_after is not None:
                now = time.monotonic()
                for s in [s for s, at in self.opened_at.items() if now - at >= self.close_after]:
                    self._close(s)
            while len(self.selector.get_map()) < self.size and not self.stopping.is_set():
                self._open_one()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=30)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


class Drip:
    """Keeps `size` connections from the given source addresses, each
    sending `data` one byte every `interval` seconds; one that is closed is
    opened again at the next byte."""

    def __init__(self, port, sources, size, data, interval):
        self.port, self.sources, self.size, self.data, self.interval = port, sources, size, data, interval
        self.sent = {}  # socket -> bytes sent
        self.opened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((self.sources[self.opened % len(self.sources)], 0))
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
        except OSError:
            s.close()
            return
        self.opened += 1
        self.sent[s] = 0

    def _run(self):
        while not self.stopping.is_set():
            for s, n in list(self.sent.items()):
                try:
                    if s.send(self.data[n:n + 1]) != 1:
                        raise OSError
                    self.sent[s] = n + 1
                except OSError:
                    s.close()  # closed for room, or at its deadline
                    del self.sent[s]
            while len(self.sent) < self.size:
                before = len(self.sent)
                self._open_one()
                if len(self.sent) == before:
                    break
            self.stopping.wait(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=30)
        for s in self.sent:
            s.close()


class Floods(unittest.TestCase):
    def test_a_normal_peer_is_served_through_idle_and_slow_floods(self):
        # Test clients are all loopback: give loopback the share a remote
        # address gets, as the slow pool stands for one remote attacker.
        p2p = {"max_peers": 32, "max_loopback_connections_per_address": 8, "read_timeout_ms": 2000}
        with P2PNode(p2p=p2p) as a:
            a.mine(1)
            with a.serving():
                idle_sources = ["127.0.1.%d" % i for i in range(1, 41)]
                slow_sources = ["127.0.2.1"]
                with Pool(a.p2p_port, idle_sources, 1000) as idle, \
                        Pool(a.p2p_port, slow_sources, 32, prefix=frame(message("Ping", nonce=1))[:3],
                             close_after=1.8) as slow:
                    time.sleep(2.5)  # both pools full and churning
                    missed = []
                    for n in range(60):
                        reply = exchange(a.p2p_port, frame(message("Ping", nonce=n)), source="127.0.3.1", timeout=5)
                        if reply != message("Pong", nonce=n):
                            missed.append(n)
                        time.sleep(0.05)
                    self.assertGreater(idle.opened, 1000, "the idle pool kept the node busy")
                    self.assertGreater(slow.opened, 8)
                out, err = a.output()
                self.assertEqual(missed, [], [line for line in err.splitlines() if "127.0.3.1" in line])
                # Three bytes, then a close just before the read time-out:
                # each such connection is either closed for room first (it is
                # older than the idle pool's churn) or scored at its close as
                # the time-out itself would be; none keeps its place.
                closed_for_room = "slow inbound connection closed for a new one: max_peers=32 reached | peer=127.0.2.1"
                scored = "peer=127.0.2.1 score=-1 reason=framed read failed: early eof"
                self.assertTrue(closed_for_room in err or scored in out, (out[-2000:], err[-2000:]))
                self.assertIn("idle inbound connection closed for a new one: max_peers=32 reached", err)

    def test_a_normal_peer_is_served_while_peers_drip_their_frames(self):
        # 64 connections, each dripping a Ping a byte every 0.5 s from eight
        # addresses of its own (within the loopback share), twice max_peers.
        with P2PNode(p2p={"max_peers": 32}) as a:
            a.mine(1)
            with a.serving():
                sources = ["127.0.4.%d" % i for i in range(1, 9)]
                with Drip(a.p2p_port, sources, 64, frame(message("Ping", nonce=1)), 0.5) as drip:
                    time.sleep(1.5)  # every place taken by a dripping frame
                    missed = []
                    for n in range(40):
                        reply = exchange(a.p2p_port, frame(message("Ping", nonce=n)), source="127.0.3.1", timeout=5)
                        if reply != message("Pong", nonce=n):
                            missed.append(n)
                        time.sleep(0.05)
                    self.assertGreaterEqual(drip.opened, 64)
                out, err = a.output()
                self.assertEqual(missed, [], [line for line in err.splitlines() if "127.0.3.1" in line])
                self.assertIn("slow inbound connection closed for a new one: max_peers=32 reached | peer=127.0.4.", err)


def serving_a_block_of(node, size):
    """Gives `node` a block of about `size` bytes at height 1, pushed from
    127.0.0.9: the block and a GetBlock frame for it. Call it inside
    node.serving()."""
    block = padded_block(node.chain()["blocks"][0], size)
    assert node.request(block_message(block), source="127.0.0.9") is not None
    assert wait_until(lambda: node.height() == 1, timeout=30)
    return block, frame(message("GetBlock", height=1, expected_hash=header_hash(block["header"])))


class UnreadReplies(unittest.TestCase):
    def test_replies_nobody_reads_end_unrewarded_at_their_deadline_in_bounded_memory(self):
        # 32 connections from four addresses (eight each, as four remote
        # peers could) ask for a block of 3.9 MB and never read; the table
        # holds 32. Honest peers on other addresses ping and read the block.
        write_timeout = 3
        p2p = {"max_peers": 32, "write_timeout_ms": write_timeout * 1000}
        with P2PNode(p2p=p2p) as a:
            genesis_only(a)
            with a.serving():
                block, get_block = serving_a_block_of(a, 3_900_000)
                pid = a.process.proc.pid

                def honest_round(seconds):
                    """Pings from 127.0.3.1 beside block reads from 127.0.3.2:
                    (answered, asked, p99 seconds) of each."""
                    figures = {}
                    def run(name, source, request, check):
                        asked, answered, took = 0, 0, []
                        end = time.monotonic() + seconds
                        while time.monotonic() < end:
                            began = time.monotonic()
                            reply = exchange(a.p2p_port, request, source=source, timeout=10)
                            took.append(time.monotonic() - began)
                            asked += 1
                            answered += check(reply)
                            time.sleep(0.1)
                        took.sort()
                        figures[name] = (answered, asked, took[min(len(took) - 1, len(took) * 99 // 100)])
                    block_text = compact(block)

                    def whole_block(reply):
                        return reply is not None and json.loads(reply)["Block"].get("data") == block_text

                    workers = [threading.Thread(target=run, args=("pings", "127.0.3.1", frame(message("Ping", nonce=5)),
                                                                   lambda r: r == message("Pong", nonce=5))),
                               threading.Thread(target=run, args=("blocks", "127.0.3.2", get_block,
                                                                   whole_block))]
                    for w in workers:
                        w.start()
                    for w in workers:
                        w.join()
                    return figures

                baseline = honest_round(2)
                baseline_peak = vm_kib(pid, "VmHWM")
                sources = ["127.0.5.%d" % i for i in range(1, 5)]
                # Unread past both deadlines (the wait for room, then the
                # write), and a margin for a busy machine's late start of
                # the reply, before an attacker reads what is left.
                with NeverReads(a.p2p_port, sources, 32, get_block, hold=2 * write_timeout + 5, stagger=0.1) as attack:
                    time.sleep(3.5)  # every slot open, the first replies unread past their deadline
                    attacked = honest_round(6)
                    self.assertTrue(wait_until(lambda: len(attack.ended) >= 32, timeout=30))
                attack_peak = vm_kib(pid, "VmHWM")
                scores = a.load_json("peer_reputation.json")["scores"]
                out, err = a.output()
            frame_bytes = 8 + len(block_message(block).encode("utf-8"))
            print(f"\nhonest peers, no attack: {baseline}; beside 32 unread block requests: {attacked} "
                  f"(answered, asked, p99 s); node peak {baseline_peak / 1024:.0f} MiB before, "
                  f"{attack_peak / 1024:.0f} MiB under the attack; attackers' ends {attack.ended[:6]}...; "
                  f"load {os.getloadavg()[0]:.1f}")
            for name, (answered, asked, _) in attacked.items():
                self.assertGreaterEqual(answered * 10, asked * 9, (name, attacked, err[-3000:]))
            # Each unread reply was ended by its deadline (the wait for room,
            # then the write): the node sent part of it at most, then its end.
            self.assertTrue(all(ended for _, ended in attack.ended), attack.ended)
            self.assertTrue(all(n < frame_bytes for n, _ in attack.ended), attack.ended)
            self.assertTrue("peer response write failed: p2p frame write timeout" in err
                            or "peer response write failed: reply left unread, closed for room" in err, err[-3000:])
            # Never rewarded; the honest reader was.
            for source in sources:
                self.assertLessEqual(scores.get(source, 0), 0, scores)
            self.assertGreater(scores.get("127.0.3.2", 0), 0, scores)
            if not SANITIZED:
                # The replies held for peers that do not read (a 64 MiB
                # budget) and those being built; 32 whole replies are 250 MiB.
                self.assertLess(attack_peak - baseline_peak, 150 * 1024, (baseline_peak, attack_peak))

    def test_a_reader_behind_a_slow_link_gets_its_whole_block_past_the_write_deadline(self):
        # 1.5 MB read at 300 kB/s takes about 5 s, five write deadlines: a
        # peer that keeps taking its reply is not cut off, and is rewarded.
        p2p = {"write_timeout_ms": 1000}
        with P2PNode(p2p=p2p) as a:
            genesis_only(a)
            with a.serving():
                block, get_block = serving_a_block_of(a, 1_500_000)
                began = time.monotonic()
                reply = exchange(a.p2p_port, get_block, source="127.0.3.3", timeout=30, rate=300_000)
                took = time.monotonic() - began
                self.assertTrue(wait_until(
                    lambda: a.load_json("peer_reputation.json")["scores"].get("127.0.3.3", 0) > 0, timeout=10))
                out, err = a.output()
            print(f"\nslow reader: {took:.1f} s for the block; load {os.getloadavg()[0]:.1f}")
            self.assertIsNotNone(reply, err[-3000:])
            self.assertEqual(json.loads(reply)["Block"].get("data"), compact(block), err[-3000:])
            self.assertGreater(took, 2, "the read was not slowed: the test shows nothing")



def ping_after_pause(port, source, pause, nonce, timeout=10.0):
    """A Ping sent `pause` seconds after the connection opens (a peer behind
    a proxy or a Tor exit): True when its Pong came."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
            time.sleep(pause)
            s.sendall(frame(message("Ping", nonce=nonce)))
            received = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            return False
    return received[8:].decode("utf-8", "replace") == message("Pong", nonce=nonce)


def honest_pings(port, source, count, pause=0.3):
    """(answered, asked, p99 seconds) of `count` pings one after another."""
    answered, took = 0, []
    for n in range(count):
        began = time.monotonic()
        answered += ping_after_pause(port, source, pause, n)
        took.append(time.monotonic() - began)
    took.sort()
    return answered, count, took[min(len(took) - 1, len(took) * 99 // 100)]


class Readers(ClientThreads):
    """`count` connections from `source`, each asking `request` and reading
    the reply at `rate` bytes a second (None: as fast as it comes) through a
    small receive window, opening the next as soon as one ends."""

    def __init__(self, port, source, count, request, rate=None):
        self.port, self.source, self.request, self.rate = port, source, request, rate
        self.stopping = threading.Event()
        self.replies = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(count)]

    def _run(self):
        while not self.stopping.is_set():
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind((self.source, 0))
                    if self.rate:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                    s.settimeout(5)
                    s.connect(("127.0.0.1", self.port))
                    s.sendall(self.request)
                    got, began = 0, time.monotonic()
                    while not self.stopping.is_set():
                        chunk = s.recv(4096 if self.rate else 1 << 20)
                        if not chunk:
                            break
                        got += len(chunk)
                        if self.rate:
                            ahead = began + got / self.rate - time.monotonic()
                            if ahead > 0:
                                self.stopping.wait(ahead)
                    with self.lock:
                        self.replies += got > 8
                except OSError:
                    self.stopping.wait(0.01)



class SharedAddressPlaces(unittest.TestCase):
    """The shared address (every Tor peer arrives from 127.0.0.1) never holds
    every place, closes no other address's peer for its own newcomers, and
    its slow readers hold a bounded number of places."""

    def pings_beside(self, what, count, rate, settle, pings):
        """A peer on 127.0.0.6 pinging 300 ms after each connection, alone
        and beside `count` Readers from 127.0.0.1 at `rate` asking a block of
        450 kB, at the default sizes (32 places, a loopback share of 32):
        the figures beside, and the node's standard error."""
        with P2PNode(p2p={"max_peers": 32}) as a:
            genesis_only(a)
            with a.serving():
                _, get_block = serving_a_block_of(a, 450_000)
                baseline = honest_pings(a.p2p_port, "127.0.0.6", 10)
                with Readers(a.p2p_port, "127.0.0.1", count, get_block, rate=rate) as flood:
                    time.sleep(settle)  # every place taken
                    attacked = honest_pings(a.p2p_port, "127.0.0.6", pings)
                out, err = a.output()
        print(f"\npeer on 127.0.0.6 (300 ms to its first byte), answered, asked, p99 s: alone {baseline}, "
              f"beside {what} {attacked} ({flood.replies} blocks begun to them); load {os.getloadavg()[0]:.1f}")
        self.assertGreaterEqual(attacked[0] * 10, attacked[1] * 9, (attacked, err[-3000:]))
        self.assertNotIn("closed for a new one: max_peers=32 reached | peer=127.0.0.6", err)
        return flood

    def test_a_peer_on_another_address_keeps_its_answers_beside_requests_in_service_from_the_shared_address(self):
        # 64 connections from 127.0.0.1 keep asking the block and read it at
        # once: they fill every place with requests in service.
        flood = self.pings_beside("64 block requests in service from 127.0.0.1", 64, None, 1.5, 30)
        self.assertGreater(flood.replies, 64, "the flood kept the node busy")

    def test_a_tor_like_reader_gets_its_whole_block_beside_other_honest_traffic(self):
        # A peer on 127.0.0.1 takes a block of 450 kB at 30 kB/s (about 15 s)
        # in a table of two places, while honest peers on three other
        # addresses ping as fast as they are answered: their newcomers keep
        # finding the table full.
        with P2PNode(p2p={"max_peers": 2}) as a:
            genesis_only(a)
            with a.serving():
                block, get_block = serving_a_block_of(a, 450_000)
                ping = frame(message("Ping", nonce=3))
                with contextlib.ExitStack() as traffic:
                    others = [traffic.enter_context(Readers(a.p2p_port, "127.0.3.%d" % i, 1, ping)) for i in (1, 2, 3)]
                    time.sleep(0.5)
                    # A full table may refuse its connection at once, as it
                    # may any newcomer's: it asks again, as a sync does.
                    for refused in range(100):
                        began = time.monotonic()
                        reply = exchange(a.p2p_port, get_block, source="127.0.0.1", timeout=60, rate=30_000)
                        took = time.monotonic() - began
                        if reply is not None or took > 1:
                            break
                        time.sleep(0.05)
                out, err = a.output()
            served = sum(o.replies for o in others)
            whole = reply is not None and reply.endswith("}}") and json.loads(reply)["Block"].get("data") == compact(block)
            print(f"\nTor-like reader: {'whole' if whole else 'cut'} block of 450 kB at 30 kB/s in {took:.1f} s "
                  f"(refused at once {refused} times first) beside {served} pings answered to other peers; "
                  f"load {os.getloadavg()[0]:.1f}")
            self.assertGreater(served, 10, "the other traffic kept the table busy")
            self.assertTrue(whole, (len(reply or ""), err[-3000:]))
            self.assertGreater(took, 8, "the read was not slowed: the test shows nothing")

    def test_a_peer_on_another_address_keeps_its_answers_beside_32_slow_readers_from_the_shared_address(self):
        # 32 connections from 127.0.0.1, each taking the block at 40 kB/s
        # (about 11 s), renewed as each ends.
        self.pings_beside("32 slow readers from 127.0.0.1", 32, 40_000, 3, 20)

if __name__ == "__main__":
    unittest.main()
