#!/usr/bin/env bash
# A whole node on chains of 10,000 and 30,000 blocks (chain_fixtures.h):
# the time from starting `--serve` to the first 200 answer of /api/status,
# on every core against the same binary pinned to one core (where the chain
# checks run on the loading thread alone, as the plain single-thread replay
# does). Three starts each; the median is reported, with the ratio.
#
# Then the peak resident memory of a serving node on all cores (VmHWM)
# after it has started, answered status, explorer and address requests,
# and re-verified a changed chain file (the same chain with its stored work
# set to 0, which loads with the work recomputed), against the chain file's
# size (goal: at most 2.5 times the file).
#
# Usage: bench/bench_node.sh [build folder, default build-bench]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${1:-build-bench}"
node="$build/qeln-node/qeln-node"
tool="$build/bench/bench_chain"
require_built bench_node "$node" "$tool"

make_work_folder

# One start: prints seconds to ready. Arguments: chain file, cpu list.
start_to_ready() {
  local chain="$1" cpus="$2" port p2p
  port="$(free_port)"
  p2p="$(free_port)"
  rm -rf "$work/data" && mkdir -p "$work/data"
  cp "$chain" "$work/data/chain.json"
  node_config "$work/data" "$p2p" 8 "$port" 1 >"$work/node.toml"
  python3 - "$node" "$work/node.toml" "$port" "$cpus" "${3:-}" "$work/data/chain.json" <<'PY'
import os, re, socket, subprocess, sys, time
node, config, port, cpus, watched, chain = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]

def get(path):
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data

start = time.monotonic()
proc = subprocess.Popen(["taskset", "-c", cpus, node, "--config", config, "--serve", f"127.0.0.1:{port}", "chain.json"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while True:
        if proc.poll() is not None:
            sys.exit("the node ended before it was ready")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    break
        except OSError:
            pass
        time.sleep(0.005)
    ready = time.monotonic() - start
    if not watched:
        print(f"{ready:.3f}")
    else:
        for path in ["/api/status", "/api/explorer/blocks", f"/api/wallet-activity/{watched}",
                     f"/api/explorer/address/{watched}", f"/api/address/{watched}"]:
            for _ in range(20):
                get(path)
        text = open(chain).read()
        at = text.rindex('"cumulative_work": ')
        changed = text[:at] + '"cumulative_work": 0\n}'
        del text
        with open(chain + ".new", "w") as f:
            f.write(changed)
        del changed
        os.rename(chain + ".new", chain)
        if not get("/api/status").startswith(b"HTTP/1.1 200"):
            sys.exit("the changed chain was not served")
        get(f"/api/wallet-activity/{watched}")
        status = open(f"/proc/{proc.pid}/status").read()
        print(int(re.search(r"VmHWM:\s+(\d+)", status).group(1)) * 1024)
finally:
    proc.kill()
    proc.wait()
PY
}

median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

cores="$(nproc)"
echo "== bench_node: start to /api/status ready (median of 3), $cores cores vs 1 core"
for blocks in 10000 30000; do
  "$tool" --write-chain "$work/chain-$blocks.json" "$blocks"
  all=() one=()
  for _ in 1 2 3; do
    all+=("$(start_to_ready "$work/chain-$blocks.json" "0-$((cores - 1))")")
    one+=("$(start_to_ready "$work/chain-$blocks.json" 0)")
  done
  a="$(median3 "${all[@]}")"
  o="$(median3 "${one[@]}")"
  printf 'start to ready, %5s blocks: %7.3f s on %s cores   baseline %7.3f s on 1 core   ratio %.3f\n' \
    "$blocks" "$a" "$cores" "$o" "$(python3 -c "print($a / $o)")"
done

watched="$("$build/bench/bench_api" --watched-address)"
echo "== bench_node: peak resident memory of a serving node, $cores cores"
for blocks in 10000 30000; do
  size="$(stat -c %s "$work/chain-$blocks.json")"
  peak="$(start_to_ready "$work/chain-$blocks.json" "0-$((cores - 1))" "$watched")"
  printf 'peak RSS, %5s blocks: %7.1f MB   chain file %7.1f MB   ratio %.2f\n' \
    "$blocks" "$(python3 -c "print($peak / 1e6)")" "$(python3 -c "print($size / 1e6)")" "$(python3 -c "print($peak / $size)")"
done
