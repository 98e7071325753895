"""Helpers for the whole-program tests of the operator commands."""

import hashlib
import json
import os

from qeln_harness import NodeDir, run_node

TEST_MINER = "qeln1testminer0000000000000000000000000"
TREASURY = "tqeln17mzvsjxvtg9d7x7xxg66ca8uqsu5adxk0wvjez"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class CommandDir(NodeDir):
    """A NodeDir with its config written and its data folder made; run()
    passes the config to the node."""

    def __init__(self, **overrides):
        super().__init__()
        self.cfg = self.write_config(**overrides)
        os.makedirs(self.data_dir, exist_ok=True)

    def run(self, *args, timeout=60):
        return run_node(["--config", self.cfg, *args], cwd=self.path, timeout=timeout)

    def command(self, *args):
        """The argument list for a process started by the test itself."""
        return ["--config", self.cfg, *args]

    def data(self, name):
        return os.path.join(self.data_dir, name)

    def read_bytes(self, name):
        with open(self.data(name), "rb") as f:
            return f.read()

    def write_bytes(self, name, content):
        with open(self.data(name), "wb") as f:
            f.write(content)

    def load_json(self, name):
        with open(self.data(name), encoding="utf-8") as f:
            return json.load(f)

    def write_json(self, name, value):
        with open(self.data(name), "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False, indent=2)


def txid(tx):
    """Id of a transaction record: double SHA-256 of its compact JSON."""
    compact = json.dumps(tx, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return hashlib.sha256(hashlib.sha256(compact).digest()).hexdigest()


def coinbase_values(chain, address):
    """Values the chain's coinbases paid to address, by block height."""
    return {block["header"]["height"]: out["value"]
            for block in chain["blocks"] for out in block["transactions"][0]["outputs"]
            if out["address"] == address}
