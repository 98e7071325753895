#!/usr/bin/env bash
# The HTTP API of a whole node while peers ask it for header pages: p99 of
# /api/status (eight keep-alive clients, each asking every 5 ms, timed from
# when each request was due) under a bounded GetHeaders flood (eight peers
# in flight, each asking a full page of 2,048 headers of the shared
# 10,000-block benchmark chain as soon as its last reply is read), against
# the same clients with no peers, in the same run
# (bench/serving_beside_peers.cpp). Goal: at most 2 times the baseline.
# Three interleaved runs each; the medians are reported, with the header
# pages served and the load average.
#
# Usage: bench/bench_p2p_serving.sh [build folder, default build-bench]
# Environment: QELN_BENCH_P2P_SECONDS (default 5) per measurement,
# QELN_BENCH_P2P_RUNS (default 3), QELN_BENCH_P2P_PEERS (default 8).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
chains="$build/bench/bench_chain"
tool="$build/bench/serving_beside_peers"
seconds="${QELN_BENCH_P2P_SECONDS:-5}"
runs="${QELN_BENCH_P2P_RUNS:-3}"
peers="${QELN_BENCH_P2P_PEERS:-8}"
require_built bench_p2p_serving "$node" "$chains" "$tool"

node_pid=""
make_work_folder node_pid

rpc="$(free_port)"
p2p="$(free_port)"
mkdir -p "$work/data"
node_config "$work/data" "$p2p" 64 "$rpc" 1 >"$work/node.toml"
"$chains" --write-chain "$work/data/chain.json" 10000

# The status clients are not to be refused by the per-address request limit.
QELN_RPC_BENCH_UNLIMITED=1 start_serving_node bench_p2p_serving "$node" node_pid "$work/node.toml" "$rpc"
# One page first, so the header table is built before anything is timed.
"$tool" "$rpc" "$p2p" 0.5 1 >/dev/null

python3 - "$tool" "$rpc" "$p2p" "$seconds" "$runs" "$peers" <<'PY'
import statistics, subprocess, sys
tool, rpc, p2p, seconds, runs, peers = sys.argv[1:]

def measure(in_flight):
    r = subprocess.run([tool, rpc, p2p, seconds, str(in_flight)], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench_p2p_serving: " + r.stderr)
    requests, p50, p99, pages = r.stdout.split()
    return int(requests), float(p50), float(p99), int(pages)

quiet, flooded = [], []
for _ in range(int(runs)):  # interleaved, so each gets the same conditions
    quiet.append(measure(0))
    flooded.append(measure(int(peers)))
median = lambda rows, i: statistics.median(row[i] for row in rows)
base, figure = median(quiet, 2), median(flooded, 2)
load1, load5, load15 = open("/proc/loadavg").read().split()[:3]
print(f"/api/status p99, no peers:                 {base:8.3f} ms   p50 {median(quiet, 1):7.3f} ms   "
      f"requests {median(quiet, 0):8.0f}")
print(f"/api/status p99, {peers} peers asking headers: {figure:8.3f} ms   p50 {median(flooded, 1):7.3f} ms   "
      f"requests {median(flooded, 0):8.0f}   header pages {median(flooded, 3):6.0f}")
print(f"/api/status p99 under a header flood:       {figure / base:8.2f} x   (goal <= 2)   "
      f"load average {load1} {load5} {load15}")
PY
