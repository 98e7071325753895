#!/usr/bin/env bash
# The node's HTTP API under wrk on loopback: requests per second and p99
# latency of `/` (a 404: the server's own overhead, keep-alive), and of
# /api/status and /api/explorer/blocks on chains of 1,000 and 10,000 blocks
# (each block a coinbase and one signed transfer). The node runs `--rpc`
# pinned to one core; wrk runs on others.
#
# Usage: bench/bench_http.sh [build folder, default build-bench]
# Environment: QELN_BENCH_HTTP_SECONDS (default 5) per measurement.
#
# The node is started with QELN_RPC_BENCH_UNLIMITED=1 so the per-address
# global limit (240 requests in 10 s) is counted but does not refuse wrk's
# requests; that switch is honoured on loopback binds only.
set -euo pipefail

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
tool="$build/bench/bench_http"
seconds="${QELN_BENCH_HTTP_SECONDS:-5}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench_http: wrk is missing (scripts/install-deps --bench installs it)" >&2
  exit 1
fi
for f in "$node" "$tool"; do
  [[ -x "$f" ]] || { echo "bench_http: $f not built" >&2; exit 1; }
done

work="$(mktemp -d)"
node_pid=""
cleanup() {
  if [[ -n "$node_pid" ]]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
p2p_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/data"
cat >"$work/node.toml" <<TOML
[node]
network = "testnet"
data_dir = "$work/data"
update_check_enabled = false
[p2p]
listen_addr = "127.0.0.1:$p2p_port"
max_peers = 8
[rpc]
listen_addr = "127.0.0.1:$port"
[mining]
miner_address = "bench"
difficulty = 1
[mempool]
TOML

cores="$(nproc)"
server_cpus="0"
client_cpus="1-$((cores > 3 ? 3 : cores - 1))"
if ((cores < 2)); then client_cpus="0"; fi

start_node() {  # chain file name in the data folder
  QELN_RPC_BENCH_UNLIMITED=1 taskset -c "$server_cpus" "$node" --config "$work/node.toml" --rpc "127.0.0.1:$port" "$1" \
    >"$work/node.out" 2>"$work/node.err" &
  node_pid=$!
  for _ in $(seq 1 200); do
    if grep -q "RPC server" "$work/node.out" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench_http: the node did not start" >&2
  cat "$work/node.err" >&2
  exit 1
}

stop_node() {
  kill "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=""
}

measure() {  # label path connections
  local out rps p99
  # One request first, so a chain route's first replay is not in the figures.
  curl -s -o /dev/null "http://127.0.0.1:$port$2" || true
  out="$(taskset -c "$client_cpus" wrk -t2 -c"$3" -d"${seconds}s" --latency "http://127.0.0.1:$port$2")"
  rps="$(awk '/Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  local errors
  errors="$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")"
  printf '%-40s %12s req/s   p99 %10s   connections %3s   non-2xx %s\n' "$1" "$rps" "$p99" "$3" "${errors:-0}"
}

echo "== bench_http (server on cpu $server_cpus, wrk on cpus $client_cpus, ${seconds}s each)"
"$tool" --write-chain "$work/data/chain-1000.json" 1000
"$tool" --write-chain "$work/data/chain-10000.json" 10000

start_node chain-1000.json
measure "GET / (404, server overhead)" / 64
measure "GET /api/status, 1000 blocks" /api/status 16
measure "GET /api/explorer/blocks, 1000 blocks" /api/explorer/blocks 16
stop_node

start_node chain-10000.json
measure "GET /api/status, 10000 blocks" /api/status 16
measure "GET /api/explorer/blocks, 10000 blocks" /api/explorer/blocks 16
stop_node
