#pragma once
// The end of a sync run that downloaded a branch (p2p/sync.h): fork choice
// on a fresh load of the chain, and the writes of an adopted branch.
// Internal to the p2p library. Blocking: run it on the blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/error.h"
#include "ledger/u128.h"
#include "ledger/verified_chain.h"

namespace qeln::p2p {

struct Adoption {
  bool adopted = false;
  std::uint64_t fork_height = 0;
  std::uint64_t tip_height = 0;  // the chain's tip after the writes, orphans imported
  u128 work = 0;                 // its cumulative work
  std::optional<std::string> refused;  // fork choice's reason: no valid branch in the blocks
};

// Fork choice of `branch` (in height order, `checks` its block-alone checks)
// on a copy of the verified chain under the chain and mempool files' locks
// (readers go on with the chain as it is meanwhile), then the writes of an
// adopted branch: the chain through its update, the orphans that now
// connect, the mempool with the displaced transactions back in. A mempool
// file that cannot be read (it is not missing and not merely unparsable,
// which is set aside) is left as it is: the displaced transactions then go
// nowhere rather than over it. Errors: "local chain load failed: {}",
// "chain save failed: {}", "mempool save failed: {}", the orphan import's
// text, "chain save failed after orphan import: {}". The chain file is
// `chains`' (its replays counted there).
Result<Adoption> adopt_branch(const VerifiedChains& chains, const std::string& chain_path,
                              const std::string& mempool_path,
                              const std::string& orphans_path, std::vector<Block> branch,
                              std::span<const BlockChecks> checks);

}  // namespace qeln::p2p
