# What the bench scripts share; each sources it:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Exits with "<script>: <program> not built" when one of the programs is not
# there. Arguments: the script's name, the programs.
require_built() {
  local name="$1" f
  shift
  for f in "$@"; do
    [[ -x "$f" ]] || { echo "$name: $f not built" >&2; exit 1; }
  done
}

# A loopback TCP port, free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Stops the process whose id the variable named $1 holds, if it holds one,
# and empties the variable.
stop_process() {
  local pid="${!1}"
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  printf -v "$1" '%s' ""
}

# Makes the scratch folder $work. At exit the processes whose ids the
# variables named as arguments hold are stopped, then the folder is removed.
make_work_folder() {
  work="$(mktemp -d)"
  work_processes=("$@")
  trap remove_work_folder EXIT
}

remove_work_folder() {
  local variable
  for variable in "${work_processes[@]}"; do stop_process "$variable"; done
  rm -rf "$work"
}

# A node's configuration, on standard output: testnet, mining to "bench".
# Arguments: data folder ("" leaves the node's default), P2P port, most
# peers, RPC port, mining difficulty.
node_config() {
  local data_line=""
  [[ -z "$1" ]] || data_line="data_dir = \"$1\""$'\n'
  cat <<TOML
[node]
network = "testnet"
${data_line}update_check_enabled = false
[p2p]
listen_addr = "127.0.0.1:$2"
max_peers = $3
[rpc]
listen_addr = "127.0.0.1:$4"
[mining]
miner_address = "bench"
difficulty = $5
[mempool]
TOML
}

# Starts the node in the background on a configuration, its output in
# $work/node.out and $work/node.err, keeps its id in the variable named $3,
# and waits until its HTTP API answers; exits with the node's errors when
# it does not. Arguments: the script's name, the node, the variable, the
# configuration, the RPC port. The environment passes to the node.
start_serving_node() {
  local name="$1" node="$2" variable="$3" config="$4" rpc="$5"
  "$node" --config "$config" >"$work/node.out" 2>"$work/node.err" &
  printf -v "$variable" '%s' "$!"
  for _ in $(seq 1 1200); do
    if curl -sf -o /dev/null "http://127.0.0.1:$rpc/api/status"; then return 0; fi
    sleep 0.05
  done
  echo "$name: the node did not get ready" >&2
  cat "$work/node.err" >&2
  exit 1
}
