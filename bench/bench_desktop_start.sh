#!/usr/bin/env bash
# Time from the desktop's start to the node's /api/status answering, beside
# the node started alone, with a fresh data root and with a 10,000-block
# chain. The desktop side is the headless driver running desktop_bootstrap
# (the same start, readiness wait and update gate the window uses, update
# checks off); the node alone is qeln-node --serve polled every 10 ms. Each
# figure is the median of a few runs.
#
# Usage: bench/bench_desktop_start.sh [build folder, default build-bench]
# Environment: QELN_BENCH_DESKTOP_RUNS (default 5).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$(cd "$build" && pwd)/qeln-node/qeln-node"
cli="$build/apps/qeln-desktop/qeln-desktop-cli"
chain_tool="$build/bench/bench_http"
runs="${QELN_BENCH_DESKTOP_RUNS:-5}"
require_built bench_desktop_start "$node" "$cli" "$chain_tool"

node_pid=""
make_work_folder node_pid

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

"$chain_tool" --write-chain "$work/chain-10000.json" 10000 >/dev/null

# One fresh layout: resources with the node and its config, a data home, and
# optionally a prepared chain file. Prints nothing; sets port and dirs.
prepare() {  # chain file or ""
  rm -rf "$work/run"
  port="$(free_port)"
  local p2p
  p2p="$(free_port)"
  mkdir -p "$work/run/resources/bin" "$work/run/resources/config"
  ln -s "$node" "$work/run/resources/bin/qeln-node"
  node_config "" "$p2p" 8 "$port" 4 >"$work/run/resources/config/testnet.toml"
  data_root="$work/run/home/org.qeln.desktop/node-runtime"
  mkdir -p "$data_root/data/testnet"
  if [[ -n "$1" ]]; then cp "$1" "$data_root/data/testnet/chain.json"; fi
}

desktop_ms() {  # chain file or ""
  prepare "$1"
  local line start
  start="$(now_ms)"
  line="$("$cli" --data-home "$work/run/home" --resources "$work/run/resources" --rpc "127.0.0.1:$port" \
    --stop-at-exit desktop_bootstrap)"
  [[ "$line" == ok* && "$line" == *'"success":true'* ]] || { echo "bench_desktop_start: $line" >&2; exit 1; }
  # Measured from outside, like the node alone: process start included, and
  # the driver's stop of the node at exit (a kill, a few milliseconds).
  echo $(($(now_ms) - start))
}

node_ms() {  # chain file or ""
  prepare "$1"
  local start
  start="$(now_ms)"
  (cd "$data_root" && exec "$node" --config "$work/run/resources/config/testnet.toml" --serve "127.0.0.1:$port" \
    chain.json >/dev/null 2>&1) &
  node_pid=$!
  until curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/status" 2>/dev/null | grep -q 200; do
    sleep 0.01
  done
  echo $(($(now_ms) - start))
  stop_process node_pid
}

echo "== bench_desktop_start (median of $runs runs, ms)"
for label in fresh 10000; do
  chain=""
  [[ "$label" == 10000 ]] && chain="$work/chain-10000.json"
  d="$(for _ in $(seq "$runs"); do desktop_ms "$chain"; done | median)"
  n="$(for _ in $(seq "$runs"); do node_ms "$chain"; done | median)"
  ratio="$(awk -v d="$d" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? d / n : 0) }')"
  printf '%-32s desktop %6s ms   node alone %6s ms   ratio %s\n' "start to /api/status, $label" "$d" "$n" "$ratio"
done
