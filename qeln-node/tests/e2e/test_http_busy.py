"""The HTTP API under busy requests, unread replies and sessions opened by
others: clients from many addresses logging in with the right password
(key stretching each time), clients asking for a reply of megabytes and
never reading it, and a local client opening sessions for profiles of its
own. Beside each attack a normal client polls the status route, and is
measured with and without it; where the attack is about memory, so is the
node's peak."""

import json
import os
import selectors
import socket
import threading
import time
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from p2p_support import compact, header_hash, txid
from test_http_flood import raise_open_file_limit

SANITIZER = os.environ.get("QELN_SANITIZER", "")
SANITIZED = bool(SANITIZER)


def heap_growth_bound_mib(plain_mib):
    """A bound on the node's memory growth as it reads in this build, or
    None where no bound means anything. AddressSanitizer holds freed blocks
    back (its quarantine, 256 MiB unless set) and shadows each byte with an
    eighth of one; ThreadSanitizer's shadow is several times the heap."""
    if not SANITIZER:
        return plain_mib
    if SANITIZER == "address":
        options = dict(o.split("=", 1) for o in os.environ.get("ASAN_OPTIONS", "").split(":") if "=" in o)
        return plain_mib * 9 / 8 + int(options.get("quarantine_size_mb", 256))
    return None


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def addresses(third, count):
    """`count` loopback source addresses 127.0.<third>.1.. of attackers."""
    return [f"127.0.{third}.{i}" for i in range(1, count + 1)]


class NormalClient:
    """Polls a route on a fresh connection each time, as the desktop's probe
    does, and keeps what it got: (status or error, seconds)."""

    def __init__(self, node, path="/api/status", interval=0.1, token=None):
        self.node, self.path, self.interval, self.token = node, path, interval, token
        self.results = []

    def run(self, seconds, check=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            started = time.monotonic()
            outcome = None
            try:
                headers = {"x-qeln-session": self.token} if self.token else {}
                status, body = self._get(headers)
                outcome = status if check is None or check(body) else f"{status} unexpected {body[:80]!r}"
            except OSError as e:
                outcome = type(e).__name__
            self.results.append((outcome, time.monotonic() - started))
            time.sleep(max(0.0, self.interval - (time.monotonic() - started)))
        return self

    def _get(self, headers):
        conn = self.node.connection(timeout=10)
        try:
            conn.request("GET", self.path, headers=headers)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def answered(self):
        return sum(1 for outcome, _ in self.results if outcome == 200)

    def p99(self):
        latencies = sorted(t for _, t in self.results)
        return latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]

    def figures(self):
        return f"{self.answered()}/{len(self.results)} answered, p99 {self.p99() * 1000:.0f} ms"

    def failures(self):
        return [r for r in self.results if r[0] != 200][:10]


class RenewingClients(threading.Thread):
    """`count` connections spread over `sources`, each sending a request
    (the `requests` in turn), reading the reply and sending the next on the
    same connection, `interval` seconds after the one before at the
    soonest; a connection the server closes is opened again."""

    def __init__(self, port, sources, count, requests, interval=0.0):
        super().__init__(daemon=True)
        self.port, self.sources, self.count, self.requests = port, sources, count, requests
        self.interval = interval
        self.stop = threading.Event()
        self.replies = {}
        self.reconnects = 0
        self.sent = 0
        self.resting = []  # (due, socket, state) of connections waiting for their interval

    def next_request(self):
        self.sent += 1
        return self.requests[self.sent % len(self.requests)]

    def open(self, sel, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((self.sources[i % len(self.sources)], 0))
            s.connect_ex(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_WRITE, {"i": i, "out": self.next_request(), "in": b"",
                                                "started": time.monotonic()})

    def wake_rested(self, sel):
        now = time.monotonic()
        due = [r for r in self.resting if r[0] <= now]
        self.resting = [r for r in self.resting if r[0] > now]
        for _, s, st in due:
            st["started"] = now
            sel.register(s, selectors.EVENT_WRITE, st)

    def run(self):
        sel = selectors.DefaultSelector()
        for i in range(self.count):
            self.open(sel, i)
        while not self.stop.is_set():
            self.wake_rested(sel)
            wait = min([0.2] + [max(0.0, r[0] - time.monotonic()) for r in self.resting])
            for key, events in (sel.select(timeout=wait) if sel.get_map() else time.sleep(wait) or []):
                s, st = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_WRITE:
                        n = s.send(st["out"])
                        st["out"] = st["out"][n:]
                        if not st["out"]:
                            sel.modify(s, selectors.EVENT_READ, st)
                        continue
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionResetError
                    st["in"] += chunk
                    head, sep, body = st["in"].partition(b"\r\n\r\n")
                    if not sep:
                        continue
                    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                                   if line.lower().startswith(b"content-length:")), 0)
                    if len(body) < length:
                        continue
                    status = head.split(b" ", 2)[1].decode()
                    self.replies[status] = self.replies.get(status, 0) + 1
                    st["in"] = body[length:]
                    if b"connection: close" in head.lower():
                        raise ConnectionResetError
                    st["out"] = self.next_request()
                    if self.interval:
                        sel.unregister(s)
                        self.resting.append((st["started"] + self.interval, s, st))
                    else:
                        sel.modify(s, selectors.EVENT_WRITE, st)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    sel.unregister(s)
                    s.close()
                    self.reconnects += 1
                    self.open(sel, st["i"])
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        for _, s, _ in self.resting:
            s.close()
        sel.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join(timeout=30)


class UnreadRequests(threading.Thread):
    """Opens connections from `sources` that each send `request` and never
    read a byte: `first` at once, then `more` every `every` seconds, all
    kept open until the end. Their receive buffers are small, so the reply
    stays with the server."""

    def __init__(self, port, sources, request, first, more, every=0.1):
        super().__init__(daemon=True)
        self.port, self.sources, self.request = port, sources, request
        self.first, self.more, self.every = first, more, every
        self.stop = threading.Event()
        self.held = []
        self.opened = 0

    def open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.held.append(s)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((self.sources[self.opened % len(self.sources)], 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.request)
            self.opened += 1
        except OSError:
            pass  # refused, or closed at once

    def run(self):
        for _ in range(self.first):
            self.open_one()
        while not self.stop.wait(self.every):
            for _ in range(self.more):
                self.open_one()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join(timeout=30)
        for s in self.held:
            s.close()


def post(node, path, body):
    text = json.dumps(body).encode()
    return (f"POST {path} HTTP/1.1\r\nHost: {node.listen}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(text)}\r\n\r\n").encode() + text


def chain_with_a_heavy_transaction(genesis_chain, pad_bytes):
    """The genesis chain and one block whose coinbase carries a signature
    of `pad_bytes`: its transaction's page is that large. Returns the chain
    file text and the transaction's id."""
    genesis = genesis_chain["blocks"][0]
    reward = 63887161  # the subsidy of height 1
    coinbase = {"version": 1, "inputs": [{"prev_txid": "0" * 64, "prev_vout": 4294967295,
                                          "signature": "coinbase:" + "x" * pad_bytes}],
                "outputs": [{"value": reward, "address": "x"}], "locktime": 0}
    header = {"version": 1, "prev_hash": header_hash(genesis["header"]), "merkle_root": txid(coinbase),
              "timestamp": genesis["header"]["timestamp"] + 60, "difficulty": 4, "nonce": 0, "height": 1}
    while int(header_hash(header), 16) >> 252:
        header["nonce"] += 1
    zeros = 256 - int(header_hash(header), 16).bit_length()
    work = 16 + (2 ** (zeros - 4) - 1 if zeros > 4 else 0)  # the chain's rule for difficulty 4
    tid = txid(coinbase)
    entries = dict(genesis_chain["utxos"]["entries"])
    entries[tid + ":0"] = {"outpoint": {"txid": tid, "vout": 0}, "output": {"value": reward, "address": "x"},
                           "block_height": 1, "coinbase": True}
    chain = {"blocks": [genesis, {"header": header, "transactions": [coinbase]}],
             "circulating_supply": genesis_chain["circulating_supply"] + reward,
             "utxos": {"entries": entries}, "cumulative_work": genesis_chain["cumulative_work"] + work}
    return compact(chain), tid


def node_start_with_a_heavy_transaction(pad_bytes):
    """A before_start for RpcNode that gives the node the chain of
    chain_with_a_heavy_transaction (its genesis from a first start), and
    that transaction's id."""
    with RpcNode() as node, open(node.data("chain.json")) as f:
        genesis_chain = json.load(f)
    chain_text, tid = chain_with_a_heavy_transaction(genesis_chain, pad_bytes)

    def heavy_chain(d):
        with open(os.path.join(d.data_dir, "chain.json"), "w") as f:
            f.write(chain_text)

    return heavy_chain, tid


class BusyRequests(unittest.TestCase):
    ATTACK_SECONDS = 10
    BASELINE_SECONDS = 4

    def setUp(self):
        if not raise_open_file_limit(6000):
            self.skipTest("the open-file limit is too low for the flood")

    def test_log_ins_with_the_right_password_leave_the_status_route_served(self):
        # More log-ins at once than the server has connections, from more
        # addresses than a share of them each would allow: key stretching
        # waits in a bounded queue, not a slot per connection.
        with RpcNode() as node:
            ApiClient(node).signup("owner", "owner-pass")
            baseline = NormalClient(node).run(self.BASELINE_SECONDS)
            login = post(node, "/api/profile/login", {"username": "owner", "password": "owner-pass"})
            with RenewingClients(node.port, addresses(1, 40), 600, [login]) as flood:
                time.sleep(1)
                attacked = NormalClient(node).run(self.ATTACK_SECONDS)
                # The owner's own log-in goes before those of addresses with
                # more in flight.
                started = time.monotonic()
                try:
                    own = ApiClient(node).call("POST", "/api/profile/login",
                                               {"username": "owner", "password": "owner-pass"})
                except OSError as e:
                    own = (type(e).__name__, {}, "{}")
                own_seconds = time.monotonic() - started
            print(f"\nnormal client without the attack: {baseline.figures()}; beside 600 log-ins from 40 "
                  f"addresses: {attacked.figures()}, its own log-in {own_seconds * 1000:.0f} ms (log-in replies "
                  f"{flood.replies}, reconnects {flood.reconnects}); "
                  f"node peak {vm_kib(node.node.proc.pid, 'VmHWM') / 1024:.0f} MiB; load {os.getloadavg()[0]:.1f}")
            self.assertEqual(baseline.answered(), len(baseline.results), baseline.failures())
            # Being served is what holds (each poll within its 10 s); the
            # latencies are figures for the reader, not a timed check.
            self.assertEqual(attacked.answered(), len(attacked.results), attacked.failures())
            self.assertGreater(flood.replies.get("200", 0), 0, "the log-ins are served too")
            self.assertEqual(own[0], 200, own)
            self.assertIn("session_token", json.loads(own[2]))
            self.assertLess(own_seconds, 15)
            self.assertTrue(node.node.alive())

    def test_a_normal_clients_log_ins_beside_a_log_in_flood_from_many_addresses_are_answered(self):
        # 16 clients on each of 255 addresses, each with its log-in in
        # flight, far more than the server's connections. The normal
        # client, one log-in at a time as a user gives it, finds a place in
        # a table full of waiting log-ins (an address holding more
        # connections than it gives one up), goes before addresses with more
        # in flight, and is answered every time.
        with RpcNode() as node:
            ApiClient(node).signup("owner", "owner-pass")
            login = post(node, "/api/profile/login", {"username": "owner", "password": "owner-pass"})
            own = []
            with RenewingClients(node.port, addresses(8, 255), 16 * 255, [login]) as flood:
                time.sleep(2)
                before = flood.replies.get("200", 0)
                end = time.monotonic() + self.ATTACK_SECONDS
                while time.monotonic() < end:
                    try:
                        status, _, text = ApiClient(node).call("POST", "/api/profile/login",
                                                               {"username": "owner", "password": "owner-pass"})
                        own.append(status if status != 200 or "session_token" in text else "no session")
                    except OSError as e:
                        own.append(type(e).__name__)
                flood_answered = flood.replies.get("200", 0) - before
            answered = own.count(200)
            per_address = flood_answered / 255
            print(f"\nnormal client's log-ins beside 4080 log-ins from 255 addresses: {answered}/{len(own)} "
                  f"answered, "
                  f"{answered / max(1, answered + flood_answered) * 100:.1f}% of the "
                  f"{answered + flood_answered} log-ins served meanwhile (one flood address: {per_address:.1f}); "
                  f"flood replies {flood.replies}, reconnects {flood.reconnects}; load {os.getloadavg()[0]:.1f}")
            self.assertEqual(own, [200] * len(own))
            # Its share: at least what one of the flood's addresses got.
            self.assertGreater(answered, 0)
            self.assertGreaterEqual(answered, per_address)
            self.assertTrue(node.node.alive())

    def test_a_normal_client_on_an_address_of_its_own_is_answered_on_each_route_beside_a_log_in_flood(self):
        # The normal client holds one connection at a time, as each of the
        # flood's addresses does at times: a newcomer of such an address is
        # refused rather than the normal client's connection closed, and a
        # request the server has read is answered.
        with RpcNode() as node:
            ApiClient(node).signup("owner", "owner-pass")
            normal = ApiClient(node, source="127.0.0.3")
            credentials = {"username": "owner", "password": "owner-pass"}
            routes = [("GET /api/status", lambda: normal.call("GET", "/api/status")),
                      ("GET /api/explorer/blocks", lambda: normal.call("GET", "/api/explorer/blocks")),
                      ("POST /api/profile/login", lambda: normal.call("POST", "/api/profile/login", credentials))]

            def poll(seconds):
                seen = {name: [] for name, _ in routes}
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    for name, call in routes:
                        try:
                            status, _, text = call()
                            ok = status == 200 and (not name.startswith("POST") or "session_token" in text)
                            seen[name].append(200 if ok else f"{status} {text[:60]}")
                        except OSError as e:
                            seen[name].append(type(e).__name__)
                return seen

            alone = poll(self.BASELINE_SECONDS)
            login = post(node, "/api/profile/login", credentials)
            with RenewingClients(node.port, addresses(8, 255), 16 * 255, [login]) as flood:
                time.sleep(2)
                beside = poll(self.ATTACK_SECONDS)

            def shares(seen):
                return "; ".join(f"{name} {results.count(200)}/{len(results)}" for name, results in seen.items())

            print(f"\nnormal client on 127.0.0.3 alone: {shares(alone)}; beside 4080 log-ins from 255 addresses: "
                  f"{shares(beside)} (flood replies {flood.replies}, reconnects {flood.reconnects}); "
                  f"load {os.getloadavg()[0]:.1f}")
            for name, results in alone.items():
                self.assertTrue(results, name)
                self.assertEqual(results, [200] * len(results), name)
            # Beside the flood every reply is a 200; a connection closed before
            # its request came is possible when the client's own process is
            # too busy to send it for a while, and stays rare (the fault gave
            # well under two thirds).
            for name, results in beside.items():
                self.assertTrue(results, name)
                replies = [r for r in results if not (isinstance(r, str) and r.endswith(("Disconnected", "Error")))]
                self.assertEqual(replies, [200] * len(replies), name)
                self.assertGreaterEqual(results.count(200), 0.9 * len(results), name)
            self.assertTrue(node.node.alive())

    def test_unread_replies_of_megabytes_cost_bounded_memory_and_leave_the_status_route_served(self):
        heavy_chain, tid = node_start_with_a_heavy_transaction(4 * 1024 * 1024)
        with RpcNode(before_start=heavy_chain) as node:
            page = f"/tx/{tid}"
            status, _, body = node.request("GET", page)
            self.assertEqual(status, 200)
            self.assertGreater(len(body), 4 * 1024 * 1024)
            pid = node.node.proc.pid
            baseline = NormalClient(node).run(self.BASELINE_SECONDS)
            before_kib = vm_kib(pid, "VmRSS")
            request = f"GET {page} HTTP/1.1\r\nHost: {node.listen}\r\n\r\n".encode()
            with UnreadRequests(node.port, addresses(2, 30), request, first=600, more=5) as flood:
                time.sleep(1)
                # Long enough for what is left unread to pile up: a reply of
                # this page takes a few tenths of a second to build.
                attacked = NormalClient(node).run(2 * self.ATTACK_SECONDS)
                peak_kib = vm_kib(pid, "VmHWM")
            grown_mib = (peak_kib - before_kib) / 1024
            print(f"\nnormal client without the attack: {baseline.figures()}; beside {flood.opened} unread "
                  f"requests for a {len(body) / 2 ** 20:.1f} MiB reply from 30 addresses: {attacked.figures()}; "
                  f"node {before_kib / 1024:.0f} MiB before, peak {peak_kib / 1024:.0f} MiB; "
                  f"load {os.getloadavg()[0]:.1f}")
            self.assertEqual(baseline.answered(), len(baseline.results), baseline.failures())
            self.assertEqual(attacked.answered(), len(attacked.results), attacked.failures())
            # The page is still served to a client that reads it, once the
            # builds already under way for the gone clients are done.
            conn = node.connection(timeout=60)
            try:
                status, _, again = node.request("GET", page, conn=conn)
            finally:
                conn.close()
            self.assertEqual((status, len(again)), (200, len(body)))
            self.assertTrue(node.node.alive())
            # The replies held for slow readers (64 MiB) and those being
            # built, one per turn; 600 unread replies would hold over 2 GiB.
            bound = heap_growth_bound_mib(320)
            if bound is None:
                self.skipTest(f"a node under {SANITIZER} sanitizer: its size is not the node's")
            self.assertLess(grown_mib, bound, (before_kib, peak_kib))


class HonestClients(unittest.TestCase):
    SECONDS = 8

    def setUp(self):
        if not raise_open_file_limit(2000):
            self.skipTest("the open-file limit is too low for the clients")

    def test_kept_alive_clients_of_their_own_addresses_are_answered_while_the_builders_are_held(self):
        # Unread replies of megabytes hold the reply bytes' budget, so no
        # reply is built until one of them passes its unread deadline: a
        # hold-up of the reply builders, again and again. 200 kept-alive
        # clients, each on an address of its own with one request at a time
        # over the chain routes, wait for their turns and are answered.
        heavy_chain, tid = node_start_with_a_heavy_transaction(4 * 1024 * 1024)
        with RpcNode(before_start=heavy_chain) as node:
            host = f"Host: {node.listen}\r\n"
            routes = ["/height", "/supply", "/balance/x", "/block/0", "/api/blocks", "/mempool", "/api/status",
                      "/api/explorer/blocks"]
            requests = [f"GET {path} HTTP/1.1\r\n{host}\r\n".encode() for path in routes]
            unread = f"GET /tx/{tid} HTTP/1.1\r\n{host}\r\n".encode()
            with UnreadRequests(node.port, addresses(10, 30), unread, first=60, more=1, every=0.2):
                time.sleep(1)
                with RenewingClients(node.port, addresses(11, 200), 200, requests, interval=0.1) as honest:
                    time.sleep(self.SECONDS)
            replies = honest.replies
            total = sum(replies.values())
            print(f"\n200 kept-alive clients of their own addresses beside unread replies of 4 MiB: "
                  f"{replies.get('200', 0)}/{total} replies 200 "
                  f"({replies.get('200', 0) / max(1, total) * 100:.2f}%), replies {replies}, "
                  f"connections closed {honest.reconnects}; load {os.getloadavg()[0]:.1f}")
            self.assertGreater(total, 200)
            self.assertEqual(set(replies), {"200"}, replies)
            self.assertEqual(honest.reconnects, 0)
            self.assertTrue(node.node.alive())


class SessionsOfOthers(unittest.TestCase):
    CAP = 300

    def profiles_of_ones_own(self, node, source, first_key, prefix):
        """Eight profiles made by private-key log-ins from `source`; the
        log-in requests into them (the key alone)."""
        keys = ["%064x" % (first_key + i) for i in range(8)]
        creator = ApiClient(node, source=source)
        for i, key in enumerate(keys):
            made = creator.post("/api/profile/private-key-login",
                                {"private_key": key, "username": f"{prefix}-{i}", "password": f"{prefix}-pass"})
            self.assertIn("session_token", made, made)
        return [post(node, "/api/profile/private-key-login", {"private_key": key}) for key in keys]

    def test_log_ins_to_profiles_of_ones_own_leave_a_session_in_use_open(self):
        with RpcNode(overrides={"rpc": {"max_sessions": self.CAP}}) as node:
            victim = ApiClient(node).signup("victim", "victim-pass")["session_token"]
            logins = self.profiles_of_ones_own(node, "127.0.3.1", 0x1000, "own")

            def still_logged_in(body):
                return json.loads(body)["logged_in"] is True

            baseline = NormalClient(node, "/api/profile/status", 0.25, victim).run(2, still_logged_in)
            # Log-ins to those profiles from 64 addresses, many times the cap.
            with RenewingClients(node.port, addresses(4, 64), 64, logins) as flood:
                polled = NormalClient(node, "/api/profile/status", 0.25, victim)
                # The victim polls throughout, a few seconds at least.
                end = time.monotonic() + 30
                least = time.monotonic() + 4
                while time.monotonic() < end and (flood.replies.get("200", 0) < 20 * self.CAP
                                                  or time.monotonic() < least):
                    polled.run(0.5, still_logged_in)
                opened = flood.replies.get("200", 0)
            print(f"\nvictim's status polls without the log-ins: {baseline.figures()}; beside {opened} "
                  f"log-ins from 64 addresses into a cap of {self.CAP}: {polled.figures()}; node peak "
                  f"{vm_kib(node.node.proc.pid, 'VmHWM') / 1024:.0f} MiB; load {os.getloadavg()[0]:.1f}")
            self.assertGreaterEqual(opened, 20 * self.CAP, "the log-ins went through")
            self.assertEqual(baseline.answered(), len(baseline.results), baseline.failures())
            self.assertEqual(polled.answered(), len(polled.results), polled.failures())

    def test_a_flood_of_log_ins_never_used_leaves_other_profiles_log_ins_and_sign_ups_answered(self):
        # Private-key log-ins to profiles of the flood's own from rotating
        # 127.100.x.y addresses, many times the cap and never used: each
        # of its sessions gives way to a later log-in, and the victim's
        # password log-in (its profile holding no session of its own to
        # make room with) and a new sign-up beside them open sessions that
        # work.
        with RpcNode(overrides={"rpc": {"max_sessions": self.CAP}}) as node:
            victim = ApiClient(node)
            victim.post("/api/profile/logout", token=victim.signup("victim", "victim-pass")["session_token"])
            logins = self.profiles_of_ones_own(node, "127.0.3.2", 0x5000, "flood")

            def log_in_and_use(name):
                status, _, text = victim.call("POST", "/api/profile/login", {"username": name,
                                                                             "password": "victim-pass"})
                if status != 200 or "session_token" not in text:
                    return f"{status} {text[:60]}"
                token = json.loads(text)["session_token"]
                used = dict(victim.get("/api/profile/status", token=token)[1])["logged_in"]
                victim.post("/api/profile/logout", token=token)
                return 200 if used else "unusable"

            alone = [log_in_and_use("victim") for _ in range(3)]
            sources = [f"127.100.{i // 250}.{i % 250 + 1}" for i in range(500)]
            beside, signups = [], []
            with RenewingClients(node.port, sources, 64, logins) as flood:
                end = time.monotonic() + 60
                while time.monotonic() < end and flood.replies.get("200", 0) < 4 * self.CAP:
                    time.sleep(0.1)
                filled = flood.replies.get("200", 0)
                for i in range(8):
                    beside.append(log_in_and_use("victim"))
                    status, _, text = victim.call("POST", "/api/profile/signup",
                                                  {"username": f"newcomer-{i}", "password": "newcomer-pass"})
                    signups.append(200 if status == 200 and len(json.loads(text).get("recovery_phrase", "").split())
                                   == 12 else f"{status} {text[:60]}")
                opened = flood.replies.get("200", 0)
            print(f"\nvictim's password log-ins alone: {alone.count(200)}/{len(alone)}; beside {opened} unused "
                  f"log-ins from {len(sources)} addresses into a cap of {self.CAP} ({filled} before the first): "
                  f"{beside.count(200)}/{len(beside)} opened and used, sign-ups {signups.count(200)}/{len(signups)} "
                  f"with their phrase; flood replies {flood.replies}; load {os.getloadavg()[0]:.1f}")
            self.assertGreaterEqual(filled, 4 * self.CAP, "the log-ins went through")
            self.assertEqual(alone, [200] * len(alone))
            self.assertEqual(beside, [200] * len(beside))
            self.assertEqual(signups, [200] * len(signups))


if __name__ == "__main__":
    unittest.main()
