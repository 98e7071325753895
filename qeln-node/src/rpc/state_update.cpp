/*
 * Locks the chain file before the mempool file, by the members' declaration order, and reuses the
 * context's mempool file object only when its path matches.
 */
#include "rpc/state_update.h"

#include "p2p/shared_mempool.h"

namespace qeln {

ChainPoolLocks::ChainPoolLocks(const std::string& chain_path, const std::string& mempool_path)
    : chain(chain_path), mempool(mempool_path) {}

std::shared_ptr<MempoolFile> mempool_file_of(const RpcRequestContext& context) {
  if (context.mempool_file && context.mempool_file->path() == context.mempool_path) return context.mempool_file;
  return p2p::make_mempool_file(context.mempool_path);
}

}  // namespace qeln
