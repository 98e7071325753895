#pragma once
// The part of block connection that depends on nothing but the block: its
// header hash, its transaction ids and merkle root, and for every signed
// input the address of its key and the verdict on its signature. A replay
// may compute these for many blocks at once, ahead of the sequential walk
// that needs the UTXO set; the walk then consumes them at exactly the points
// where it would have computed them, so its outcome and its first failure
// stay those of the plain replay.

#include <vector>

#include "ledger/records.h"
#include "ledger/sha256.h"
#include "ledger/transaction.h"

namespace qeln {

struct BlockChecks {
  Hash32 header_hash{};
  std::string merkle_root;  // hex over the ids below (zero hash text for none)
  std::vector<TxChecks> transactions;  // one per transaction, in block order
};

// Pure and thread-safe: any number of blocks may be checked at once.
BlockChecks check_block_alone(const Block& block);

}  // namespace qeln
