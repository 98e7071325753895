#!/usr/bin/env bash
# An onion peer's share of answers from a whole node while one client on
# the shared address 127.0.0.1 opens 100 or 200 idle connections a second:
# the peer (also on 127.0.0.1) asks Ping after Ping, each sent 300 ms after
# its connection opens (one circuit round trip), against the same peer with
# no flood, in the same run (bench/onion_beside_floods.cpp). The node runs
# on the defaults of config/testnet.toml (32 places, loopback first-byte
# deadline 8 s). Three interleaved runs each; the medians are reported, with
# the ratio of the answered shares and the load average.
#
# Usage: bench/bench_onion_peer.sh [build folder, default build-bench]
# Environment: QELN_BENCH_ONION_SECONDS (default 6) per measurement,
# QELN_BENCH_ONION_RUNS (default 3).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
tool="$build/bench/onion_beside_floods"
seconds="${QELN_BENCH_ONION_SECONDS:-6}"
runs="${QELN_BENCH_ONION_RUNS:-3}"
require_built bench_onion_peer "$node" "$tool"

node_pid=""
make_work_folder node_pid

rpc="$(free_port)"
p2p="$(free_port)"
mkdir -p "$work/data"
node_config "$work/data" "$p2p" 32 "$rpc" 1 >"$work/node.toml"

start_serving_node bench_onion_peer "$node" node_pid "$work/node.toml" "$rpc"

python3 - "$tool" "$p2p" "$seconds" "$runs" <<'PY'
import statistics, subprocess, sys, time
tool, p2p, seconds, runs = sys.argv[1:]

def measure(per_second):
    r = subprocess.run([tool, p2p, seconds, str(per_second)], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench_onion_peer: " + r.stderr)
    asked, answered, p50, p99, opened = r.stdout.split()
    # The flood's connections give their room back at their deadline.
    time.sleep(9)
    return int(asked), int(answered), float(p50), float(p99), int(opened)

rows = {0: [], 100: [], 200: []}
for _ in range(int(runs)):  # interleaved, so each gets the same conditions
    for rate in rows:
        rows[rate].append(measure(rate))
median = lambda rate, i: statistics.median(row[i] for row in rows[rate])
share = lambda rate: statistics.median(row[1] / max(row[0], 1) for row in rows[rate])
load1, load5, load15 = open("/proc/loadavg").read().split()[:3]
base = share(0)
names = {0: "no flood", 100: "100 idle connections/s from 127.0.0.1", 200: "200 idle connections/s from 127.0.0.1"}
for rate in rows:
    print(f"onion peer (300 ms to its first byte) answered, {names[rate]:<38} "
          f"{median(rate, 1):4.0f}/{median(rate, 0):<4.0f} ({100 * share(rate):5.1f} %)   "
          f"p50 {median(rate, 2):7.1f} ms   p99 {median(rate, 3):7.1f} ms   idle opened {median(rate, 4):6.0f}")
for rate in (100, 200):
    print(f"onion peer's answered share beside {rate} idle connections/s: {share(rate) / base if base else 0:6.2f} x "
          f"the no-flood share   load average {load1} {load5} {load15}")
PY
