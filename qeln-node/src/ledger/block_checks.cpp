/*
 * Collects the results that need just the block itself: the header hash, each transaction's own
 * check, and the merkle root, built in block order from the txids those checks return.
 */
#include "ledger/block_checks.h"

#include "ledger/block.h"

namespace qeln {

BlockChecks check_block_alone(const Block& block) {
  BlockChecks checks;
  checks.header_hash = header_hash(block.header);
  checks.transactions.reserve(block.transactions.size());
  std::vector<Hash32> ids;
  ids.reserve(block.transactions.size());
  for (const Transaction& tx : block.transactions) {
    checks.transactions.push_back(check_transaction_alone(tx));
    ids.push_back(checks.transactions.back().txid);
  }
  checks.merkle_root = merkle_root_of_ids(std::move(ids));
  return checks;
}

}  // namespace qeln
