#!/usr/bin/env bash
# Honest peers' share of a whole node's places beside clients that hold
# them (bench/places_beside_floods.cpp), each against the same peer with no
# flood, in the same run. The node runs on the defaults of
# config/testnet.toml (32 places, a loopback share of 32) and serves a
# block of 3.9 MB at height 1:
# - a peer on 127.0.0.6 whose pings are sent 300 ms after each connection
#   (through a proxy or a Tor exit), beside 64 connections from 127.0.0.1
#   asking the block and reading it at once (the shared address's whole
#   share with requests in service); and beside 32 readers from 127.0.0.1
#   each taking the block at 12 kB/s;
# - a Tor-like peer on 127.0.0.1 taking the block at 30 kB/s (about 130 s)
#   beside 48 honest connections from twelve other addresses asking the
#   block at full speed, and pings.
# The ping rows run three interleaved times each and report medians; the
# block row runs once beside the traffic and once alone. Each row prints
# the load average.
#
# Usage: bench/bench_places.sh [build folder, default build-bench]
# Environment: QELN_BENCH_PLACES_SECONDS (default 6) per ping measurement,
# QELN_BENCH_PLACES_RUNS (default 3), QELN_BENCH_PLACES_BLOCK_BYTES
# (default 3900000), QELN_BENCH_PLACES_READ_RATE (default 30000).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
tool="$build/bench/places_beside_floods"
seconds="${QELN_BENCH_PLACES_SECONDS:-6}"
runs="${QELN_BENCH_PLACES_RUNS:-3}"
block_bytes="${QELN_BENCH_PLACES_BLOCK_BYTES:-3900000}"
read_rate="${QELN_BENCH_PLACES_READ_RATE:-30000}"
require_built bench_places "$node" "$tool"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

node_pid=""
make_work_folder node_pid

rpc="$(free_port)"
p2p="$(free_port)"
mkdir -p "$work/data"
node_config "$work/data" "$p2p" 32 "$rpc" 1 >"$work/node.toml"

start_serving_node bench_places "$node" node_pid "$work/node.toml" "$rpc"

python3 - "$root" "$tool" "$p2p" "$work/data/chain.json" "$seconds" "$runs" "$block_bytes" "$read_rate" <<'PY'
import json, os, socket, statistics, subprocess, sys, time
root, tool, p2p, chain_path, seconds, runs, block_bytes, read_rate = sys.argv[1:]
sys.path.insert(0, os.path.join(root, "qeln-node", "tests", "e2e"))
from p2p_support import block_message, frame
from test_p2p_floods import padded_block

# The block at height 1, pushed from an address of its own.
genesis = json.load(open(chain_path))["blocks"][0]
with socket.create_connection(("127.0.0.1", int(p2p)), source_address=("127.0.0.9", 0)) as s:
    s.sendall(frame(block_message(padded_block(genesis, int(block_bytes)))))
    while s.recv(65536):
        pass
for _ in range(600):
    if len(json.load(open(chain_path))["blocks"]) == 2:
        break
    time.sleep(0.1)
else:
    sys.exit("bench_places: the block was not imported")

def run(*args):
    r = subprocess.run([tool, p2p, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench_places: " + r.stderr)
    return r.stdout.split()

def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])

def pings(flood):
    asked, answered, p50, p99, replies = run("pings", seconds, flood)
    time.sleep(2)  # the flood's connections gone
    return int(asked), int(answered), float(p50), float(p99), int(replies)

rows = {"none": [], "service": [], "readers": []}
for _ in range(int(runs)):  # interleaved, so each gets the same conditions
    for flood in rows:
        rows[flood].append(pings(flood))
median = lambda flood, i: statistics.median(row[i] for row in rows[flood])
share = lambda flood: statistics.median(row[1] / max(row[0], 1) for row in rows[flood])
names = {"none": "alone", "service": "beside 64 block requests in service from 127.0.0.1",
         "readers": "beside 32 readers at 12 kB/s from 127.0.0.1"}
for flood in rows:
    print(f"peer on 127.0.0.6 (300 ms to its first byte) answered, {names[flood]:<52} "
          f"{median(flood, 1):4.0f}/{median(flood, 0):<4.0f} ({100 * share(flood):5.1f} %)   "
          f"p50 {median(flood, 2):7.1f} ms   p99 {median(flood, 3):7.1f} ms   flood replies begun {median(flood, 4):6.0f}")
base = share("none")
for flood in ("service", "readers"):
    print(f"peer on 127.0.0.6, answered share {names[flood]}: {share(flood) / base if base else 0:5.2f} x alone   "
          f"p99 {median(flood, 3) / max(median('none', 3), 1e-9):5.2f} x alone   load average {load()}")

alone = run("block", read_rate, "none")
beside = run("block", read_rate, "honest")
for name, (got, whole, took, refused) in (("alone", alone), ("beside 48 honest block readers and pings", beside)):
    print(f"Tor-like peer on 127.0.0.1 taking {int(block_bytes) / 1e6:.1f} MB at {int(read_rate) / 1000:.0f} kB/s, "
          f"{name:<42} {'whole' if whole == '1' else 'CUT'} ({int(got):>8} B) in {float(took):6.1f} s, "
          f"refused at once {refused} times first")
print(f"Tor-like peer's block beside honest traffic: {float(beside[2]) / max(float(alone[2]), 1e-9):5.2f} x the time "
      f"alone, {'whole' if beside[1] == '1' else 'CUT'}   load average {load()}")
PY
