/*
 * Records what each connected block took from and wrote over in the UTXO set, and uses that record
 * to step the set back. take_input and add_outputs fill a BlockUndo for one block; note_connected
 * then flattens it into arrays shared by the whole chain, where a block keeps only the offsets at
 * which its part starts. walk_back reads those arrays from the end. disconnect_tip uses it to
 * change the live set, entries_at_fork to work out older entries while leaving the chain alone.
 * Entries must be noted in the order the block's inputs are listed, because walk_back pairs them
 * by counting.
 */
#include "ledger/chain_undo.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "ledger/hex.h"
#include "ledger/panic.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

namespace qeln {
namespace {

// The id of a key as outpoint_key writes it (lowercase hex id, decimal
// index without leading zeros); none for any other text, whose place is
// then not kept (the entry goes back at the end).
std::optional<EntryId> id_of_key(std::string_view key) {
  constexpr std::size_t kHex = 64;
  // 64 digits, the colon and at least one index digit, so `digits` below is not empty.
  if (key.size() < kHex + 2 || key[kHex] != ':') return std::nullopt;
  for (std::size_t i = 0; i < kHex; ++i) {
    const char c = key[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view digits = key.substr(kHex + 1);
  // 4294967295 has ten digits, so ten is the longest index that can fit. The sum then stays below
  // 10^10 and cannot wrap 64 bits; the UINT32_MAX test turns away what is left, such as
  // 4294967296.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t vout = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    vout = vout * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (vout > UINT32_MAX) return std::nullopt;
  EntryId id;
  if (!hex_decode_exact(key.substr(0, kHex), id.txid)) return std::nullopt;
  id.vout = static_cast<std::uint32_t>(vout);
  return id;
}

std::string key_of(const EntryId& id) { return outpoint_key(to_hex(id.txid), id.vout); }

// The outpoint comes from the input, not from the undo, so `input` must be the very one that took
// the entry. The address is cut out of the text shared by all blocks.
Utxo restored(const ChainUndo& undo, const TxInput& input, const KeptTaken& taken) {
  return Utxo{OutPoint{input.prev_txid, input.prev_vout},
              TxOutput{taken.value, undo.addresses.substr(taken.address_at, taken.address_size)}, taken.block_height,
              taken.coinbase};
}

// Null means the output wrote over nothing, so undoing it is an erase rather than a put-back.
const WrittenOver* written_over_at(const KeptBlockUndo& undo, std::size_t tx, std::uint32_t vout) {
  for (auto it = undo.written_over.rbegin(); it != undo.written_over.rend(); ++it) {
    if (it->tx == tx && it->vout == vout) return &*it;
  }
  return nullptr;
}

// Walks the changes of the set by the chain's block at `position`
// backwards, last first (the order that undoes them): `output(key, before)`
// for each output (before: the entry it wrote over, or null), then
// `input(in, taken)` for each input.
template <class Output, class Input>
void walk_back(const Chain& chain, std::size_t position, Output&& output, Input&& input) {
  const Block& block = chain.blocks[position];
  const KeptBlockUndo& undo = chain.undo.blocks[position];
  const std::size_t first = undo.taken_begin;
  // A block's entries end where the next block's begin, or at the end of the array for the tip.
  // With taken_begin 0, 0, 2 and five entries in all, block 1 owns entries 0 and 1, and block 2
  // owns 2 to 4.
  std::size_t taken =
      position + 1 < chain.undo.blocks.size() ? chain.undo.blocks[position + 1].taken_begin : chain.undo.taken.size();
  // Later transactions go first. If transaction 2 spends an output of transaction 1, its input
  // puts the entry back and transaction 1's output then erases it; the other way round the entry
  // would stay in the set.
  for (std::size_t t = block.transactions.size(); t-- > 0;) {
    const Transaction& tx = block.transactions[t];
    const std::string txid = compute_txid_hex(tx);
    for (std::size_t v = tx.outputs.size(); v-- > 0;) {
      const auto vout = static_cast<std::uint32_t>(v);
      const WrittenOver* over = undo.written_over.empty() ? nullptr : written_over_at(undo, t, vout);
      output(outpoint_key(txid, vout), over != nullptr ? &over->before : nullptr);
    }
    // A coinbase takes no entry, so it must not use one up here, or the inputs of earlier
    // transactions would be paired with the wrong entries.
    if (is_coinbase_inputs(tx.inputs)) continue;
    for (std::size_t i = tx.inputs.size(); i-- > 0;) {
      // Tested before the decrement: going below `first` would read entries of the block before,
      // or wrap at 0.
      if (taken == first) panic("block undo holds fewer entries than the block spent");
      input(tx.inputs[i], chain.undo.taken[--taken]);
    }
  }
}

// At height 7 the first input's signature must read "coinbase:7". Heights of blocks that fail this
// are listed in unmarked_coinbases.
bool coinbase_marked(const Block& block) {
  if (block.transactions.empty() || block.transactions[0].inputs.empty()) return false;
  return block.transactions[0].inputs[0].signature == fmt::format("coinbase:{}", block.header.height);
}

}  // namespace

bool undo_matches(const Chain& chain) {
  // The empty test also guards back(). Blocks below the tip are not compared, only their count.
  return !chain.blocks.empty() && chain.undo.blocks.size() == chain.blocks.size() &&
         chain.undo.tip == chain.blocks.back().header;
}

ChainUndo undo_from_genesis(const Block& genesis) {
  ChainUndo undo;
  // The empty record is still needed, since one position indexes both chain.blocks and
  // undo.blocks.
  undo.blocks.emplace_back();  // it took nothing
  undo.tip = genesis.header;
  if (!coinbase_marked(genesis)) undo.unmarked_coinbases.push_back(genesis.header.height);
  return undo;
}

Status take_input(UtxoSet& utxos, const TxInput& input, BlockUndo* undo) {
  const std::string key = outpoint_key(input.prev_txid, input.prev_vout);
  if (undo == nullptr) {
    if (!utxos.entries.take(key)) return std::unexpected(std::string(kUtxoMissing));
    return {};
  }
  // The key that follows the entry has to be learned as the entry leaves, since the set does not
  // hold its place afterwards. A missing entry returns the error with nothing noted.
  auto taken = utxos.entries.take_noting_next(key);
  if (!taken) return std::unexpected(std::string(kUtxoMissing));
  TakenEntry entry{std::move(taken->value.output), taken->value.block_height, taken->value.coinbase, true, {}};
  // The entry starts out as last and loses that mark only when there is a following key that
  // id_of_key can read.
  if (taken->next != nullptr) {
    if (const std::optional<EntryId> next = id_of_key(*taken->next)) {
      entry.was_last = false;
      entry.next = *next;
    }
  }
  undo->taken.push_back(std::move(entry));
  return {};
}

void add_outputs(UtxoSet& utxos, const Transaction& tx, std::uint32_t tx_index, const std::string& txid,
                 std::uint64_t height, bool coinbase, BlockUndo* undo) {
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
    const auto vout = static_cast<std::uint32_t>(i);
    std::string key = outpoint_key(txid, vout);
    if (undo != nullptr) {
      // The old entry is copied before insert_or_assign replaces it, and the lookup needs `key`
      // before it is moved away.
      if (const auto there = utxos.entries.find(key); there != utxos.entries.end()) {
        undo->written_over.push_back(WrittenOver{tx_index, vout, there->second});
      }
    }
    utxos.entries.insert_or_assign(std::move(key), Utxo{OutPoint{txid, vout}, tx.outputs[i], height, coinbase});
  }
}

void note_connected(ChainUndo& chain_undo, const Block& block, BlockUndo undo) {
  // Both offsets are read before the loop appends anything; disconnect_tip later cuts the arrays
  // back to exactly these sizes.
  KeptBlockUndo kept{.supply_before = undo.supply_before,
                     .work_before = undo.work_before,
                     .taken_begin = chain_undo.taken.size(),
                     .address_begin = chain_undo.addresses.size(),
                     .written_over = std::move(undo.written_over)};
  for (const TakenEntry& taken : undo.taken) {
    // address_at is the text's length before this address is added, so the append must come after.
    // With 40 characters held and an address of 44, it is 40, and the next entry gets 84.
    chain_undo.taken.push_back(KeptTaken{.value = taken.output.value,
                                         .block_height = taken.block_height,
                                         .address_at = chain_undo.addresses.size(),
                                         .address_size = static_cast<std::uint32_t>(taken.output.address.size()),
                                         .coinbase = taken.coinbase,
                                         .was_last = taken.was_last,
                                         .next = taken.next});
    chain_undo.addresses += taken.output.address;
  }
  chain_undo.blocks.push_back(std::move(kept));
  chain_undo.tip = block.header;
  if (!coinbase_marked(block)) chain_undo.unmarked_coinbases.push_back(block.header.height);
}

Block disconnect_tip(Chain& chain) {
  const std::size_t position = chain.blocks.size() - 1;
  UtxoSet& utxos = chain.utxos;
  walk_back(
      chain, position,
      [&](std::string key, const Utxo* before) {
        if (before != nullptr) {
          utxos.entries.insert_or_assign(std::move(key), *before);  // in its place
        } else {
          utxos.entries.erase(key);
        }
      },
      [&](const TxInput& input, const KeptTaken& taken) {
        std::string key = outpoint_key(input.prev_txid, input.prev_vout);
        if (taken.was_last) {
          utxos.entries.insert_before(std::move(key), restored(chain.undo, input, taken), nullptr);
          return;
        }
        // The neighbour is back in the set by now because entries return in reverse. From A, B, C,
        // taking A notes B and taking B notes C; going back, B goes before C, then A before B.
        const std::string next = key_of(taken.next);
        const std::string_view next_view = next;
        utxos.entries.insert_before(std::move(key), restored(chain.undo, input, taken), &next_view);
      });
  ChainUndo& undo = chain.undo;
  const KeptBlockUndo& last = undo.blocks.back();
  // Supply and work are read while `last` still refers to a live element, before pop_back. The
  // arrays are cut only after the walk, which reads them.
  chain.circulating_supply = last.supply_before;
  chain.cumulative_work = last.work_before;
  undo.taken.resize(last.taken_begin);
  undo.addresses.resize(last.address_begin);
  undo.blocks.pop_back();
  // The position serves as the height here: taking off block 5 drops marks of 5 and above and
  // keeps those of 4 and below.
  std::erase_if(undo.unmarked_coinbases, [position](std::uint64_t h) { return h >= position; });
  Block block = std::move(chain.blocks.back());
  chain.blocks.pop_back();
  // Reads the new tip, which is why the chain needs two blocks on entry.
  undo.tip = chain.blocks.back().header;
  return block;
}

UtxoSet entries_at_fork(const Chain& chain, std::size_t fork_position, std::span<const Block* const> blocks) {
  // The entries the blocks after the fork point changed, as they were at
  // the fork point (none: not in the set then). Walked back from the tip,
  // the last value put down for a key is the one before its first change.
  std::unordered_map<std::string, std::optional<Utxo>> changed;
  // The block at the fork point itself is not undone: with six blocks and a fork at 3, this visits
  // 5, then 4.
  for (std::size_t b = chain.blocks.size(); b-- > fork_position + 1;) {
    walk_back(
        chain, b,
        [&](std::string key, const Utxo* before) {
          changed.insert_or_assign(std::move(key), before != nullptr ? std::optional<Utxo>(*before) : std::nullopt);
        },
        [&](const TxInput& input, const KeptTaken& taken) {
          changed.insert_or_assign(outpoint_key(input.prev_txid, input.prev_vout), restored(chain.undo, input, taken));
        });
  }
  UtxoSet read;
  for (const Block* block : blocks) {
    for (const Transaction& tx : block->transactions) {
      for (const TxInput& input : tx.inputs) {
        std::string key = outpoint_key(input.prev_txid, input.prev_vout);
        if (read.entries.contains(key)) continue;
        // A key found here with no value was absent at the fork point and is left out, even if the
        // live set has it now. Only a key not found at all is unchanged since then and may be read
        // from the live set.
        if (const auto it = changed.find(key); it != changed.end()) {
          if (it->second) read.entries.try_emplace(std::move(key), *it->second);
        } else if (const auto there = chain.utxos.entries.find(key); there != chain.utxos.entries.end()) {
          read.entries.try_emplace(std::move(key), there->second);
        }
      }
    }
  }
  return read;
}

std::uint64_t supply_after(const Chain& chain, std::size_t position) {
  // What the next block noted as its supply before is the supply after this one; the tip has no
  // next block, so the chain's running total answers.
  return position + 1 < chain.blocks.size() ? chain.undo.blocks[position + 1].supply_before
                                            : chain.circulating_supply;
}

u128 work_after(const Chain& chain, std::size_t position) {
  return position + 1 < chain.blocks.size() ? chain.undo.blocks[position + 1].work_before : chain.cumulative_work;
}

}  // namespace qeln
