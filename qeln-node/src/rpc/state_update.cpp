#include "rpc/state_update.h"

namespace qeln {

ChainPoolLocks::ChainPoolLocks(const std::string& chain_path, const std::string& mempool_path)
    : chain(chain_path), mempool(mempool_path) {}

}  // namespace qeln
