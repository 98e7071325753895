#pragma once
// What the routes that change the chain or mempool file share: the two
// files' locks in their fixed order, and the answer to an unusable pool.

#include <string>
#include <string_view>

#include "ledger/files.h"

namespace qeln {

// Holds the chain file's lock, then the mempool file's. Blocking: take it on
// the blocking pool, never across a suspension.
struct ChainPoolLocks {
  StateFileLock chain;
  StateFileLock mempool;
  ChainPoolLocks(const std::string& chain_path, const std::string& mempool_path);
};

// The error of every writer route when the mempool file exists but cannot
// be read or parsed (load_mempool_or_new fails): the route writes nothing,
// so pooled transactions are never replaced by a pool without them.
inline constexpr std::string_view kMempoolLoadFailed = "mempool load failed";

}  // namespace qeln
