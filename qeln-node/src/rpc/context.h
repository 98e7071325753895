#pragma once
// What every request of the HTTP server receives: the data files the server
// was started with, the client's address and the serving mode. Handlers load
// and store the files themselves (the chain through its owner, the mempool
// through its); the server keeps no chain data of its own.

#include <memory>
#include <string>
#include <vector>

#include "ledger/verified_chain.h"

namespace qeln {

class MempoolFile;

struct RpcRequestContext {
  std::string chain_path;
  std::string known_peers_path;
  std::string mempool_path;
  // The mempool file's owner, shared with the P2P side (node start makes
  // it); none: each request makes one of its own, a fresh load.
  std::shared_ptr<MempoolFile> mempool_file;
  // The chain file's owner, the same the P2P side loads and changes through
  // (node start makes it, the --rpc command its own).
  VerifiedChains chains;
  std::string profile_path;  // "profile.json" when configured blank
  // The peer's IP address in standard text form, no port ("127.0.0.1",
  // "::1"); IPv4-mapped IPv6 addresses are shown as IPv4.
  std::string client_ip;
  // Public read-only mode: set by the configuration, and always on a bind
  // to a non-loopback address.
  bool public_read_only = false;
  // Host values (lower case, with port) a private server answers to; Host
  // and Origin are checked against them unless in public read-only mode.
  std::vector<std::string> allowed_hosts;
  // Benchmarks on loopback only: the global limit and the bound on an
  // address's requests in flight are counted but never refuse
  // (QELN_RPC_BENCH_UNLIMITED=1).
  bool global_limit_lifted = false;
};

}  // namespace qeln
