#pragma once
// The undo kept with a chain (ChainUndo, records.h): for each block, the
// entries its inputs took from the UTXO set (with the place each held in
// the set's order), the entries its outputs wrote over, and the supply and
// work before it. The chain routines (append_block, the replay, fork
// choice) make it as they connect blocks; fork choice steps the set back
// from the tip to a fork point with it, so a fork costs what it replaces
// and adds rather than a replay from genesis.
//
// Stepping back gives the set that the replay from genesis gives at that
// point: the same entries, and for a set in the order the replay makes
// (every set this process builds or writes), in the same order.

#include <cstdint>
#include <span>
#include <string>

#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

// Whether chain.undo is the undo of the chain's blocks as they are: made
// by the chain routines for these blocks, not left behind by a change made
// by hand (a chain put together field by field has none).
bool undo_matches(const Chain& chain);

// Starts the undo of a chain whose first block is `genesis` (which takes
// nothing).
ChainUndo undo_from_genesis(const Block& genesis);

// spend_utxo of the input's outpoint, noting the entry taken in `undo` when
// one is given.
Status take_input(UtxoSet& utxos, const TxInput& input, BlockUndo* undo);
// add_tx_outputs_to_utxos with the id text computed, noting in `undo` (when
// given) each entry an output wrote over; `tx_index` is the transaction's
// place in its block.
void add_outputs(UtxoSet& utxos, const Transaction& tx, std::uint32_t tx_index, const std::string& txid,
                 std::uint64_t height, bool coinbase, BlockUndo* undo);
// Notes `block`, just connected with `undo` made, as the chain's new tip.
void note_connected(ChainUndo& chain_undo, const Block& block, BlockUndo undo);

// Takes the tip block off the chain and returns it (undo_matches(chain),
// two blocks at least): the chain's set, supply, work and undo as they were
// before the block was connected, the set in the same order.
Block disconnect_tip(Chain& chain);

// The entries the chain's set held just after its block at `fork_position`
// under the keys that the inputs of `blocks` name (undo_matches(chain)):
// what a replay of those blocks on that point reads of the set. Costs what
// the chain's blocks after the fork point and `blocks` hold.
UtxoSet entries_at_fork(const Chain& chain, std::size_t fork_position, std::span<const Block* const> blocks);

// The circulating supply and cumulative work just after the chain's block
// at `position` (undo_matches(chain)).
std::uint64_t supply_after(const Chain& chain, std::size_t position);
u128 work_after(const Chain& chain, std::size_t position);

}  // namespace qeln
