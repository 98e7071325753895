"""A normal stop of a serving node (SIGTERM): replies under way are written
until the exit wait ends, what the exit had to leave unwritten is named in a
line, and a closed output pipe never kills the node."""

import fcntl
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from qeln_harness import NODE_BIN, node_env, wait_for_port
from p2p_support import P2PNode, block_message, compact, exchange, frame, genesis_only, header_hash, message, wait_for
from test_p2p_floods import padded_block
from test_p2p_sync import orphan_block, orphan_heights

# The node's exit wait (kExitWriteWait); it keeps one second of it for its
# last writes.
EXIT_WAIT = 10
LEFT_LINE = "exit left unwritten | "


class SlowReader(threading.Thread):
    """Asks `request` from `source` and reads the reply no faster than
    `rate` bytes a second, as a peer behind a slow link does."""

    def __init__(self, port, request, source, rate):
        super().__init__(daemon=True)
        self.port, self.request, self.source, self.rate = port, request, source, rate
        self.received = 0
        self.data = b""
        self.ended = None  # seconds from the start to the node's end of the stream
        self.error = None

    def run(self):
        began = time.monotonic()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind((self.source, 0))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(60)
                s.connect(("127.0.0.1", self.port))
                s.sendall(self.request)
                while True:
                    chunk = s.recv(2048)
                    if not chunk:
                        break
                    self.data += chunk
                    self.received = len(self.data)
                    ahead = began + self.received / self.rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError as e:
            self.error = e
        self.ended = time.monotonic() - began

    def reply(self):
        return self.data[8:].decode("utf-8", "replace") if len(self.data) >= 8 else None


def orphan_hashes(node):
    try:
        return set(node.load_json("orphans.json")["by_hash"])
    except OSError:
        return set()


def exit_lines(text):
    return [line for line in text.splitlines() if LEFT_LINE in line]


class RepliesUnderWay(unittest.TestCase):
    def test_a_block_read_slowly_when_the_stop_comes_arrives_whole_and_one_too_slow_is_named(self):
        # 1 MB at 100 kB/s takes about 10 s: the node hands its last bytes
        # to the kernel (which holds some 250 KB of a reply) about 7.5 s in,
        # more than half the exit wait and less than the part of it replies
        # get. At 10 kB/s it would take 100 s, and the exit ends that reply.
        # The write deadline is long enough that the node does not end the
        # slow reply itself meanwhile.
        with P2PNode(p2p={"write_timeout_ms": 60_000}) as a:
            genesis_only(a)
            process = a.start()
            block = padded_block(a.chain()["blocks"][0], 1_000_000)
            self.assertIsNotNone(a.request(block_message(block), source="127.0.0.9"))
            self.assertTrue(wait_for(lambda: a.height() == 1, timeout=30))
            get_block = frame(message("GetBlock", height=1, expected_hash=header_hash(block["header"])))
            whole = SlowReader(a.p2p_port, get_block, "127.0.6.1", 100_000)
            cut = SlowReader(a.p2p_port, get_block, "127.0.6.2", 10_000)
            whole.start()
            cut.start()
            self.assertTrue(wait_for(lambda: whole.received >= 16_384 and cut.received >= 16_384, timeout=30))
            signalled = time.monotonic()
            process.proc.send_signal(signal.SIGTERM)
            code = process.wait(60)
            stopped = time.monotonic() - signalled
            whole.join(60)
            cut.join(60)
            out, err = process.output()
            print(f"\nstop: the node ended {stopped:.1f} s after SIGTERM; the 100 kB/s reader took {whole.ended:.1f} s, "
                  f"the 10 kB/s reader got {cut.received} B; load {os.getloadavg()[0]:.1f}")
            self.assertTrue(whole.reply() and whole.reply().endswith("}}"), f"cut at {whole.received} B: {err[-3000:]}")
            self.assertEqual(json.loads(whole.reply())["Block"]["data"], compact(block))
            self.assertLess(cut.received, len(whole.data))
            # A reply the exit could not finish is named; it is no failure of
            # the node's own (nothing it holds is lost).
            self.assertEqual(code, 0, err[-3000:])
            self.assertEqual(exit_lines(err), [LEFT_LINE + "files=none replies=1 requests=0"], err[-3000:])
            self.assertIn(LEFT_LINE + "files=none replies=1 requests=0", a.log())


class LeftUnwritten(unittest.TestCase):
    def test_an_exit_whose_flush_waits_past_its_exit_wait_names_the_orphans_and_fails(self):
        # Another process holds the orphan store's lock for longer than the
        # exit wait, just after an orphan was parked in memory (its write
        # is due a second later).
        with P2PNode() as b:
            genesis_only(b)
            process = b.start()
            lock_file = open(b.data(".orphans.json.lock"), "a+")
            try:
                for attempt in range(5):
                    block = orphan_block(7, f"held-{attempt}")
                    self.assertIn("HelloAck", b.request(block_message(block)) or "")
                    try:
                        fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        continue  # the node is writing it right now
                    if header_hash(block["header"]) not in orphan_hashes(b):
                        break  # parked in memory only
                    fcntl.flock(lock_file, fcntl.LOCK_UN)
                else:
                    self.fail("every orphan was written before the lock was taken")
                signalled = time.monotonic()
                process.proc.send_signal(signal.SIGTERM)
                code = process.wait(EXIT_WAIT + 30)
                stopped = time.monotonic() - signalled
            finally:
                lock_file.close()
            out, err = process.output()
            print(f"\nstop with the orphan store locked elsewhere: ended {stopped:.1f} s after SIGTERM, code {code}; "
                  f"load {os.getloadavg()[0]:.1f}")
            self.assertNotIn(header_hash(block["header"]), orphan_hashes(b))
            self.assertEqual(exit_lines(err), [LEFT_LINE + "files=orphans.json replies=0 requests=0"], err[-3000:])
            self.assertIn(LEFT_LINE + "files=orphans.json replies=0 requests=0", b.log())
            self.assertEqual(code, 1, err[-3000:])


class ClosedOutput(unittest.TestCase):
    def test_a_node_whose_output_reader_died_keeps_serving_and_stops_cleanly(self):
        # The desktop reads the child's output through pipes: a desktop that
        # died leaves the node writing into pipes nobody reads.
        with P2PNode() as b:
            genesis_only(b)
            proc = subprocess.Popen([NODE_BIN, "--config", b.cfg], cwd=b.path, env=node_env(b.env),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
            try:
                seen, deadline = b"", time.monotonic() + 30
                while b"p2p listener started: " not in seen and time.monotonic() < deadline:
                    ready, _, _ = select.select([proc.stdout], [], [], 1)
                    if ready:
                        chunk = os.read(proc.stdout.fileno(), 4096)
                        if not chunk:
                            break
                        seen += chunk
                self.assertIn(b"p2p listener started: ", seen)
                self.assertTrue(wait_for_port("127.0.0.1", b.rpc_port, timeout=30))
                proc.stdout.close()
                proc.stderr.close()
                # Lines on both streams: a parked orphan's on standard output,
                # junk's penalty on standard error.
                block = orphan_block(7, "closed-output")
                self.assertIn("HelloAck", b.request(block_message(block)) or "")
                for i in range(3):
                    exchange(b.p2p_port, frame("junk"), source=f"127.0.7.{i + 1}")
                ping = b.request(message("Ping", nonce=9))
                self.assertEqual(ping, message("Pong", nonce=9))
                self.assertIsNone(proc.poll())
                proc.send_signal(signal.SIGTERM)
                code = proc.wait(EXIT_WAIT + 30)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(10)
            self.assertEqual(code, 0, b.log()[-3000:])
            self.assertEqual(orphan_heights(b), [7])
            self.assertNotIn(LEFT_LINE, b.log())


if __name__ == "__main__":
    unittest.main()
