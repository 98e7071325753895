#!/usr/bin/env bash
# What a user pays for `qeln-node --sync` of 10,000 blocks: the whole
# command, as a process, from a folder holding only the genesis block,
# against a serving `qeln-node --serve` process on loopback (which has
# verified its chain before the first sync, as a node does at start).
#
# Baseline, measured in the same run: loading the same chain (the same
# command in a folder that already holds the synced chain: start, load and
# verification of the chain, one hello and one empty header page) plus the
# 10,000 exchanges themselves, one connection each and four in flight as
# the sync makes them, with the same request and reply sizes, done by the
# plainest client and server (bench/sync_exchange.cpp). Goal: at most 1.5
# times the baseline, for the signed chain of chain_fixtures.h (a coinbase
# and three signed transfers a block) and for a coinbase-only chain.
#
# Median of three runs of each; the load average is printed beside each row.
#
# Usage: bench/bench_sync.sh [build folder, default build-bench]
# Environment: QELN_BENCH_SYNC_BLOCKS (default 10000), QELN_BENCH_SYNC_RUNS
# (default 3).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
chains="$build/bench/bench_chain"
exchange="$build/bench/sync_exchange"
blocks="${QELN_BENCH_SYNC_BLOCKS:-10000}"
runs="${QELN_BENCH_SYNC_RUNS:-3}"
require_built bench_sync "$node" "$chains" "$exchange"

server_pid=""
make_work_folder server_pid

# A node folder with its configuration. Arguments: folder, P2P port, RPC port.
make_node() {
  mkdir -p "$1/data"
  node_config "$1/data" "$2" 64 "$3" 1 >"$1/node.toml"
}

"$exchange" --write-genesis "$work/genesis.json"

# One row. Arguments: name, chain file.
row() {
  local name="$1" chain="$2" p2p rpc
  p2p="$(free_port)"
  rpc="$(free_port)"
  make_node "$work/server" "$p2p" "$rpc"
  cp "$chain" "$work/server/data/chain.json"
  "$node" --config "$work/server/node.toml" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  python3 - "$node" "$work" "$p2p" "$rpc" "$chain" "$exchange" "$runs" "$name" "$blocks" <<'PY'
import os, socket, statistics, subprocess, sys, time
node, work, p2p, rpc, chain, exchange, runs, name, blocks = sys.argv[1:]
runs, blocks = int(runs), int(blocks)
peer = f"127.0.0.1:{p2p}"

def status_ok():
    try:
        with socket.create_connection(("127.0.0.1", int(rpc)), timeout=5) as s:
            s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{rpc}\r\nConnection: close\r\n\r\n".encode())
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

deadline = time.monotonic() + 600
while not status_ok():  # ready once its chain is verified
    if time.monotonic() > deadline:
        sys.exit("bench_sync: the serving node did not get ready")
    time.sleep(0.05)

def folder(chain_file):
    path = os.path.join(work, "client")
    subprocess.run(["rm", "-rf", path], check=True)
    os.makedirs(os.path.join(path, "data"))
    with open(os.path.join(work, "server", "node.toml")) as f:
        config = f.read().replace(os.path.join(work, "server"), path)
    with open(os.path.join(path, "node.toml"), "w") as f:
        f.write(config.replace(f"127.0.0.1:{p2p}", "127.0.0.1:1").replace(f"127.0.0.1:{rpc}", "127.0.0.1:2"))
    subprocess.run(["cp", chain_file, os.path.join(path, "data", "chain.json")], check=True)
    return path

def sync(chain_file, expect):
    """Seconds of one --sync process."""
    path = folder(chain_file)
    out_path, err_path = os.path.join(path, "out"), os.path.join(path, "err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        start = time.monotonic()
        proc = subprocess.Popen([node, "--config", os.path.join(path, "node.toml"), "--sync", peer],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, _ = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
    text = open(out_path).read()
    if os.waitstatus_to_exitcode(status) != 0 or expect not in text:
        sys.exit(f"bench_sync: --sync failed: {text} {open(err_path).read()}")
    return seconds

def exchanges():
    r = subprocess.run([exchange, chain, "4"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench_sync: sync_exchange failed: " + r.stderr)
    return float(r.stdout)

genesis = os.path.join(work, "genesis.json")
figure, loads, plain = [], [], []
for _ in range(runs):  # interleaved, so each gets the same conditions
    figure.append(sync(genesis, f" local_after={blocks} adopted=true "))
    loads.append(sync(chain, f" local_after={blocks} adopted=false "))
    plain.append(exchanges())
f, l, e = statistics.median(figure), statistics.median(loads), statistics.median(plain)
base = l + e
load1, load5, load15 = open("/proc/loadavg").read().split()[:3]
print(f"sync {name:>13}, {blocks} blocks: {f:7.3f} s   baseline {base:7.3f} s (load {l:.3f} + exchanges {e:.3f})   "
      f"ratio {f / base:.2f}   load average {load1} {load5} {load15}")
PY
  stop_process server_pid
  rm -rf "$work/server"
}

echo "== bench_sync: qeln-node --sync against a serving node, $(nproc) cores (goal: ratio <= 1.5)"
"$chains" --write-chain "$work/signed.json" "$blocks"
row "signed" "$work/signed.json"
"$exchange" --write-coinbase-chain "$work/coinbase.json" "$blocks"
row "coinbase-only" "$work/coinbase.json"
