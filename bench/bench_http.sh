#!/usr/bin/env bash
# The node's HTTP API under wrk on loopback: requests per second and p99
# latency of a 404 (the server's own overhead, keep-alive; `/` is the
# dashboard page), and of
# /api/status and /api/explorer/blocks on chains of 1,000 and 10,000 blocks
# (each block a coinbase and one signed transfer), and of the address views
# of the watched address of the shared 10,000-block benchmark chain
# (chain_fixtures.h; goal: at least 5,000 requests/s). The node runs `--rpc`
# pinned to one core; wrk runs on others.
#
# Then /api/status against nginx (Debian's) serving the same bytes as a
# static file, on 1 core (1 I/O thread, 1 worker) and on 4 cores (4 I/O
# threads, 4 workers), with the same client: each pair back to back, printed
# with its baseline, ratio and the load average (goal: at least 0.9x).
#
# Usage: bench/bench_http.sh [build folder, default build-bench]
# Environment: QELN_BENCH_HTTP_SECONDS (default 5) per measurement;
# QELN_BENCH_HTTP_ONLY=status runs only the status/nginx rows.
#
# The node is started with QELN_RPC_BENCH_UNLIMITED=1 so the per-address
# global limit (240 requests in 10 s) and the bound on one address's
# requests in flight (16) are counted but do not refuse wrk's requests;
# that switch is honoured on loopback binds only.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
tool="$build/bench/bench_http"
seconds="${QELN_BENCH_HTTP_SECONDS:-5}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench_http: wrk is missing (scripts/install-deps --bench installs it)" >&2
  exit 1
fi
require_built bench_http "$node" "$tool"

node_pid=""
nginx_pid=""
make_work_folder node_pid nginx_pid

port="$(free_port)"
p2p_port="$(free_port)"
mkdir -p "$work/data"
node_config "$work/data" "$p2p_port" 8 "$port" 1 >"$work/node.toml"

cores="$(nproc)"
server_cpus="0"
client_cpus="1-$((cores > 3 ? 3 : cores - 1))"
if ((cores < 2)); then client_cpus="0"; fi

start_node() {  # chain file name in the data folder [cpus, default $server_cpus]
  QELN_RPC_BENCH_UNLIMITED=1 taskset -c "${2:-$server_cpus}" "$node" --config "$work/node.toml" --rpc "127.0.0.1:$port" "$1" \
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

stop_node() { stop_process node_pid; }

last_rps=""
measure() {  # label path connections [url base, default the node] [wrk cpus] [wrk threads]
  local out rps p99 base="${4:-http://127.0.0.1:$port}"
  # One request first, so a chain route's first replay is not in the figures.
  curl -s -o /dev/null "$base$2" || true
  out="$(taskset -c "${5:-$client_cpus}" wrk -t"${6:-2}" -c"$3" -d"${seconds}s" --latency "$base$2")"
  rps="$(awk '/Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  local errors
  errors="$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")"
  printf '%-40s %12s req/s   p99 %10s   connections %3s   non-2xx %s\n' "$1" "$rps" "$p99" "$3" "${errors:-0}"
  last_rps="$rps"
}

ratio() {  # label figure baseline goal
  awk -v l="$1" -v a="$2" -v b="$3" -v g="$4" 'BEGIN { printf "%-40s %12.2f x   (%s / %s, goal >= %s)\n", l, a / b, a, b, g }'
}

echo "== bench_http (server on cpu $server_cpus, wrk on cpus $client_cpus, ${seconds}s each)"
if [[ "${QELN_BENCH_HTTP_ONLY:-}" == status ]]; then
  "$tool" --write-chain "$work/data/chain-10000.json" 10000
else
"$tool" --write-chain "$work/data/chain-1000.json" 1000
"$tool" --write-chain "$work/data/chain-10000.json" 10000

start_node chain-1000.json
measure "GET /no-such-route (404, server overhead)" /no-such-route 64
measure "GET /api/status, 1000 blocks" /api/status 16
measure "GET /api/explorer/blocks, 1000 blocks" /api/explorer/blocks 16
stop_node

start_node chain-10000.json
measure "GET /api/status, 10000 blocks" /api/status 16
measure "GET /api/explorer/blocks, 10000 blocks" /api/explorer/blocks 16
stop_node

"$build/bench/bench_chain" --write-chain "$work/data/bench-chain-10000.json" 10000
watched="$("$build/bench/bench_api" --watched-address)"
start_node bench-chain-10000.json
measure "GET /api/wallet-activity/<watched>, 10000" "/api/wallet-activity/$watched" 16
measure "GET /api/explorer/address/<watched>, 10000" "/api/explorer/address/$watched" 16
stop_node
fi

# /api/status against nginx (Debian's) serving the same reply as a static
# file: on 1 core (1 I/O thread, 1 worker) and on 4 cores (4 I/O threads, 4
# workers), the same wrk (4 threads, 64 connections) on 4 other cores. Each
# pair runs back to back and prints the load average beside its ratio.
if ((cores < 8)); then
  echo "bench_http: the status/nginx rows need 8 cores (4 for the server, 4 for wrk); skipped"
  exit 0
fi
wrk_cpus="4-7"
have_nginx=1
command -v nginx >/dev/null 2>&1 || have_nginx=0
nginx_port="$(free_port)"
mkdir -p "$work/www" "$work/nginx-tmp"
# Workers started by root run as nobody: they must be able to read the file.
chmod a+rx "$work" "$work/www"

start_nginx() {  # workers cpus
  cat >"$work/nginx.conf" <<NGINX
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work/www; default_type application/json; }
  }
}
NGINX
  taskset -c "$2" nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/status.json" && return 0
    sleep 0.05
  done
  echo "bench_http: nginx did not start" >&2
  cat "$work/nginx-error.log" >&2
  exit 1
}

stop_nginx() { stop_process nginx_pid; }

# CPU time the server spent, in clock ticks: the process and its children
# (nginx's workers). A figure that a loaded machine moves less than req/s.
cpu_ticks() {  # pid
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

last_cpu_us=""
measure_cpu() {  # pid label path url-base
  local before after requests
  before="$(cpu_ticks "$1")"
  measure "$2" "$3" 64 "$4" "$wrk_cpus" 4
  after="$(cpu_ticks "$1")"
  requests="$(awk -v r="$last_rps" -v s="$seconds" 'BEGIN { print r * s }')"
  last_cpu_us="$(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { printf "%.2f", (n > 0 ? t / hz * 1e6 / n : 0) }')"
  printf '%-40s %12s us of server CPU per request\n' "" "$last_cpu_us"
}

status_pair() {  # cpus threads
  local cpus="$1" n="$2" node_rps node_cpu load_before load_after
  load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
  start_node chain-10000.json "$cpus"
  sleep 1.2  # the chain file settles, so the status reply is reused
  measure_cpu "$node_pid" "GET /api/status, $n I/O thread(s)" /api/status ""
  node_rps="$last_rps"
  node_cpu="$last_cpu_us"
  measure "GET /no-such-route (404), $n I/O thread(s)" /no-such-route 64 "" "$wrk_cpus" 4
  curl -s -o "$work/www/status.json" "http://127.0.0.1:$port/api/status"
  chmod a+r "$work/www/status.json"
  stop_node
  if ((have_nginx == 0)); then
    printf '%-40s %12s\n' "nginx static status.json, $n worker(s)" "unavailable (nginx not installed; scripts/install-deps --bench)"
    printf '%-40s %12s\n' "/api/status vs nginx, $n core(s)" "unavailable"
    return 0
  fi
  start_nginx "$n" "$cpus"
  measure_cpu "$nginx_pid" "nginx static status.json, $n worker(s)" /status.json "http://127.0.0.1:$nginx_port"
  stop_nginx
  load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
  ratio "/api/status vs nginx, $n core(s)" "$node_rps" "$last_rps" 0.9
  awk -v l="  CPU per request, nginx / node" -v a="$last_cpu_us" -v b="$node_cpu" \
    'BEGIN { if (b > 0) printf("%-40s %12.2f x   (%s us / %s us)\n", l, a / b, a, b) }'
  printf '%-40s %s -> %s (1, 5, 15 min; %s cores)\n' "  load average" "$load_before" "$load_after" "$cores"
}

status_pair 0 1
status_pair 0-3 4
