#include "p2p/adoption.h"

#include <utility>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "ledger/fork_choice.h"
#include "ledger/mempool.h"
#include "ledger/verified_chain.h"
#include "p2p/orphans.h"
#include "p2p/shared_mempool.h"

namespace qeln::p2p {

Result<Adoption> adopt_branch(const VerifiedChains& chains, const std::string& chain_path,
                              const std::string& mempool_path,
                              const std::string& orphans_path, std::vector<Block> branch,
                              std::span<const BlockChecks> checks) {
  StateFileLock chain_lock(chain_path);
  auto fresh = load_verified_chain(chains, chain_path);
  if (!fresh) return std::unexpected("local chain load failed: " + fresh.error().message);

  StateFileLock mempool_lock(mempool_path);
  auto loaded_pool = load_mempool_for_update(mempool_path);
  const bool pool_writable = loaded_pool.has_value();
  Mempool pool = pool_writable ? std::move(*loaded_pool) : new_mempool();

  // Weighed on the verified chain, without holding up its readers; a copy
  // to change is made only when the branch wins.
  Chain chain;
  const ForkChoiceOutcome outcome =
      resolve_fork_taking(**fresh, std::move(branch), &pool, checks, [&]() -> Chain& { return chain = **fresh; },
                          &chains.replays());
  fresh = ChainHandle();  // the working copy is all that is needed now
  if (outcome.kind == ForkChoiceOutcome::Kind::rejected) return Adoption{false, 0, 0, 0, outcome.message};
  if (!outcome.adopted()) return Adoption{};

  // The file is the one copied above: the chain file's lock is held. The
  // update ends before the mempool is written: the chain's readers wait
  // for the chain's writes alone.
  auto update = ChainFileUpdate::begin(chains, chain_path);
  if (!update) return std::unexpected("local chain load failed: " + update.error().message);
  update->replace(std::move(chain));
  if (auto saved = update->save(); !saved) {
    return std::unexpected("chain save failed: " + saved.error().message);
  }
  auto imported = import_connectable_orphans(update->chain(), orphans_path, nullptr, &update->header_table());
  IoStatus saved_again;
  if (imported && *imported > 0) saved_again = update->save();
  const Chain& adopted = update->current();
  const Adoption adoption{true, outcome.fork_height, adopted.blocks.size() - 1, adopted.cumulative_work, std::nullopt};
  update->done();

  if (pool_writable) {
    if (auto saved = save_mempool(pool, mempool_path); !saved) {
      return std::unexpected("mempool save failed: " + saved.error().message);
    }
  }
  if (!imported) return std::unexpected(imported.error());
  if (!saved_again) return std::unexpected("chain save failed after orphan import: " + saved_again.error().message);
  return adoption;
}

}  // namespace qeln::p2p
