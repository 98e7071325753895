"""Shared helpers for whole-program tests of qeln-node.

Environment: QELN_NODE_BIN (the built node binary), QELN_REPO_ROOT (the
checkout). Typical use:

    with NodeDir() as d:
        cfg = d.write_config()                 # free ports, no update check
        r = run_node(["--config", cfg, "--peers"], cwd=d.path)
        node = BackgroundNode(["--config", cfg], cwd=d.path)
        wait_for_port("127.0.0.1", d.rpc_port)
        node.stop()
"""

import errno
import hashlib
import os
import random
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

NODE_BIN = os.environ.get("QELN_NODE_BIN", "qeln-node")
REPO_ROOT = os.environ.get("QELN_REPO_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))


_BECH32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _polymod(values):
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1ffffff) << 5 ^ v
        for i, g in enumerate((0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3)):
            if (top >> i) & 1:
                chk ^= g
    return chk


def address_of(text):
    """The address the node gives a public key written as `text`: a valid
    "tqeln1" address nobody holds the key of (a recipient for tests)."""
    digest = hashlib.sha256(text.encode()).digest()[:20]
    bits = int.from_bytes(digest, "big")
    data = [(bits >> (5 * (31 - i))) & 31 for i in range(32)]
    hrp = [ord(c) >> 5 for c in "tqeln"] + [0] + [ord(c) & 31 for c in "tqeln"]
    chk = _polymod(hrp + data + [0] * 6) ^ 1
    data += [(chk >> (5 * (5 - i))) & 31 for i in range(6)]
    return "tqeln1" + "".join(_BECH32[v] for v in data)


def mistyped(address):
    """The forms of a mistyped recipient, each with the reason the node gives."""
    flipped = address[:-1] + ("q" if address[-1] != "q" else "p")
    return [
        ("", "the address is empty"),
        (" " + address, "the address does not start with tqeln1"),
        (address.upper(), "the address does not start with tqeln1"),
        ("qeln1" + address[6:], "the address does not start with tqeln1"),
        (address[:-1], "the address is not 44 characters long"),
        (address + " ", "the address is not 44 characters long"),
        (address[:10] + "b" + address[11:], "the address holds a character that no address has"),
        (flipped, "the address checksum does not match"),
    ]


# Ports handed out below the system's ephemeral range: a port from that range
# can be taken by any test's outgoing connection between the pick and the
# node's bind. The node's own defaults (28332, 28333) stay clear.
PICK_LOW, PICK_HIGH = 10000, 28000
_handed_out = set()


def _bindable(port):
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((host, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno == errno.EAFNOSUPPORT:
                continue
            return False
    return True


def free_port():
    """A TCP port free a moment ago on every address, not handed out before
    by this process."""
    for _ in range(1000):
        port = random.randrange(PICK_LOW, PICK_HIGH)
        if port not in _handed_out and _bindable(port):
            _handed_out.add(port)
            return port
    raise AssertionError("no free port found")


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    text = str(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + text + '"'


def config_toml(sections):
    """TOML text of {table: {key: value}} in the given order."""
    lines = []
    for table, keys in sections.items():
        lines.append(f"[{table}]")
        for key, value in keys.items():
            lines.append(f"{key} = {toml_value(value)}")
        lines.append("")
    return "\n".join(lines)


@dataclass
class NodeResult:
    returncode: int
    stdout: str
    stderr: str
    seconds: float


class NodeDir:
    """A temporary working folder with free P2P and RPC ports picked."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qeln-e2e-")
        self.path = self._tmp.name
        self.p2p_port = free_port()
        self.rpc_port = free_port()
        self.data_dir = os.path.join(self.path, "data")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        self._tmp.cleanup()

    def sections(self, **overrides):
        """The default tables (update check off, this folder's ports and data
        folder), each updated with overrides[table] (a dict)."""
        sections = {
            "node": {"network": "testnet", "data_dir": self.data_dir, "update_check_enabled": False},
            "p2p": {"listen_addr": f"127.0.0.1:{self.p2p_port}", "max_peers": 8},
            "rpc": {"listen_addr": f"127.0.0.1:{self.rpc_port}"},
            "mining": {"miner_address": "qeln1testminer0000000000000000000000000", "difficulty": 1},
            "mempool": {},
        }
        for table, keys in overrides.items():
            sections.setdefault(table, {}).update(keys)
        return sections

    def write_config(self, name="node.toml", text=None, **overrides):
        """Writes a config file (given text, or the default tables with
        overrides) and returns its absolute path."""
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text if text is not None else config_toml(self.sections(**overrides)))
        return path

    def file(self, *parts):
        return os.path.join(self.path, *parts)


def node_env(extra=None):
    env = dict(os.environ)
    env.pop("QELN_DESKTOP_PARENT_PID", None)
    env.pop("QELN_LOG_DIR", None)
    env.update(extra or {})
    return env


def run_node(args, cwd, env=None, timeout=60):
    """Runs the node to its end; returns NodeResult. args may hold bytes."""
    start = time.monotonic()
    proc = subprocess.run([NODE_BIN, *args], cwd=cwd, env=node_env(env), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return NodeResult(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                      proc.stderr.decode("utf-8", "replace"), time.monotonic() - start)


class BackgroundNode:
    """A node running in its own process group; stop() kills the group."""

    def __init__(self, args, cwd, env=None):
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self._final = None
        self.proc = subprocess.Popen([NODE_BIN, *args], cwd=cwd, env=node_env(env), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, start_new_session=True)

    def wait(self, timeout):
        """Exit code, or None when still running after timeout seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Kills the process group (if still running) and keeps the output."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)
        if self._final is None:
            self._final = self.output()
            self._out.close()
            self._err.close()

    def output(self):
        """(stdout, stderr) so far."""
        if self._final is not None:
            return self._final
        # The node shares these files' offsets: read with pread so its next
        # write still lands at the end instead of over what it wrote.
        texts = []
        for f in (self._out, self._err):
            fd = f.fileno()
            size = os.fstat(fd).st_size
            texts.append(os.pread(fd, size, 0).decode("utf-8", "replace"))
        return tuple(texts)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for_port(host, port, timeout=15.0):
    """True once a TCP connect to host:port succeeds within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()
