#pragma once
// What the routes that change the chain or mempool file share: the two
// files' locks in their fixed order, and the answer to an unusable pool.

#include <memory>
#include <string>
#include <string_view>

#include "ledger/files.h"
#include "ledger/mempool_file.h"
#include "rpc/context.h"

namespace qeln {

// Holds the chain file's lock, then the mempool file's. Blocking: take it on
// the blocking pool, never across a suspension.
struct ChainPoolLocks {
  StateFileLock chain;
  StateFileLock mempool;
  ChainPoolLocks(const std::string& chain_path, const std::string& mempool_path);
};

// The error of every writer route when the mempool file exists but cannot
// be read (p2p::load_mempool_for_update fails): the route writes nothing,
// so pooled transactions are never replaced by a pool without them. A file
// that reads but does not parse is set aside (and logged) instead, and the
// route goes on with an empty pool.
inline constexpr std::string_view kMempoolLoadFailed = "mempool load failed";

// The owner of the request's mempool file: the context's, or one of the
// request's own (p2p::make_mempool_file) when it has none for that path.
std::shared_ptr<MempoolFile> mempool_file_of(const RpcRequestContext& context);

}  // namespace qeln
