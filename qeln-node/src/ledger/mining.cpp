/*
 * Builds the next block from a chain, searches its nonce and writes the extended chain to its
 * file. mine_into_chain_file drives each attempt: it reads the files as one snapshot, replays the
 * chain, builds a pool block or a coinbase-only one, appends it in memory and passes the chain to
 * commit_chain_extension. The commit compares the file's tip with the block's parent, and only a
 * stale answer starts another attempt. Where both files are locked, the chain's lock is taken
 * before the pool's. The nonce search installed by set_nonce_search is shared by the whole
 * process.
 */
#include "ledger/mining.h"

#include <fmt/core.h>

#include <atomic>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

// Bytes the JSON writer spends on `text` inside a string, quotes excluded.
std::uint64_t escaped_length(std::string_view text) {
  std::uint64_t size = 0;
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass the test below
    // 0x20; as unsigned it counts as one byte.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      size += 2;
    } else if (byte < 0x20) {
      const bool short_form = c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      size += short_form ? 2 : 6;
    } else {
      size += 1;
    }
  }
  return size;
}

// The compact JSON travels inside another JSON string, so its own quotes are escaped once more:
// {"a":1} is 7 bytes long and counts as 9.
std::uint64_t escaped_compact_length(const Transaction& tx) {
  std::string text;
  serialize_transaction_compact(tx, text);
  return escaped_length(text);
}

// The reply size of a block with the widest header numbers and coinbase
// values there can be, so that any nonce, time stamp or fee still fits.
std::uint64_t widest_block_frame(const Chain& chain, std::string_view miner_address) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  Block widest;
  // Numbers cost their decimal digits, 10 for the largest 32-bit value and 20 for the largest
  // 64-bit one. The zero hash holds the merkle root's place with its 64 characters.
  widest.header = BlockHeader{u32_max, block_hash_hex(chain_tip(chain).header), std::string(ZERO_HASH_HEX),
                              u64_max, u32_max, u64_max, u64_max};
  widest.transactions.push_back(build_coinbase_tx(u64_max, miner_address, TREASURY_ADDRESS, u64_max, u64_max));
  return block_reply_size(widest);
}

const std::string& genesis_hash() {
  // Built on the first call and kept; initialisation of a function-local static is thread-safe.
  static const std::string hash = block_hash_hex(build_genesis_block().header);
  return hash;
}

// Null means mine_nonce. The pointer is swapped atomically, so the search can be replaced while
// another thread is using the old one.
std::atomic<std::shared_ptr<const NonceSearch>> g_nonce_search;

MiningFailure failure(MiningFailure::Kind kind, std::string message) { return MiningFailure{kind, std::move(message)}; }

// The tip hash of the chain file as it is now, parsed without a replay; the
// genesis hash when it is missing and that is allowed.
Result<std::string> current_tip_hash(const std::filesystem::path& chain_path, bool genesis_when_missing) {
  auto text = read_file_utf8(chain_path);
  if (!text) {
    // Only a missing file may count as the genesis chain; any other read error is returned, so an
    // unreadable file is not taken for a new chain.
    if (text.error().kind == IoErrorKind::not_found && genesis_when_missing) return genesis_hash();
    return std::unexpected(text.error().message);
  }
  auto chain = parse_chain_json(*text);
  if (!chain) return std::unexpected(chain.error());
  // A file without blocks gives an empty text, which equals no block's hash, so a commit based on
  // a real tip ends as stale.
  if (chain->blocks.empty()) return std::string();
  return block_hash_hex(chain->blocks.back().header);
}

// Removes the given ids; an entry filed under another key than its id is
// found by its transaction's id.
void remove_included(Mempool& pool, std::span<const std::string> txids) {
  const std::unordered_set<std::string> included(txids.begin(), txids.end());
  // Keys are gathered first, so that the pool is not changed while the loop walks it.
  std::vector<std::string> keys;
  for (const auto& [key, tx] : pool.transactions) {
    // The key is tried first; the transaction is hashed only when its key is not among the ids.
    if (included.contains(key) || included.contains(compute_txid_hex(tx))) keys.push_back(key);
  }
  for (const auto& key : keys) remove_mempool_tx(pool, key);
}

}  // namespace

Block next_block_template(const Chain& chain, std::vector<Transaction> transactions) {
  const BlockHeader& tip = chain_tip(chain).header;
  // Genesis has height 0, so the block count is the next height: a chain of 3 blocks gets a block
  // at height 3.
  const std::uint64_t height = chain.blocks.size();
  Block block;
  block.header.version = 1;
  block.header.prev_hash = block_hash_hex(tip);
  // Must be computed before the transactions are moved into the block below.
  block.header.merkle_root = compute_merkle_root(transactions);
  block.header.timestamp = next_block_timestamp(tip.timestamp);
  block.header.difficulty = next_difficulty(chain.blocks, height);
  block.header.nonce = 0;
  block.header.height = height;
  block.transactions = std::move(transactions);
  return block;
}

Block mine_coinbase_block(const Chain& chain, std::string_view address) {
  const std::uint64_t height = chain.blocks.size();
  std::vector<Transaction> txs{build_coinbase_tx_no_fees(block_subsidy(chain), address, height)};
  Block block = next_block_template(chain, std::move(txs));
  search_nonce(block.header);
  return block;
}

void set_nonce_search(NonceSearch search) {
  // An empty function is stored as null, since calling it would throw; search_nonce then needs
  // just the null test.
  g_nonce_search.store(search ? std::make_shared<const NonceSearch>(std::move(search)) : nullptr);
}

std::uint64_t search_nonce(BlockHeader& header) {
  // This copy keeps the search alive until it returns, even if set_nonce_search replaces it
  // meanwhile.
  const std::shared_ptr<const NonceSearch> search = g_nonce_search.load();
  return search ? (*search)(header) : mine_nonce(header);
}

std::uint64_t json_string_size(std::string_view text) { return escaped_length(text) + 2; }

std::uint64_t block_reply_size(const Block& block) {
  std::string text;
  serialize_block_compact(block, text);
  return json_string_size(text) + kBlockReplyEnvelopeBytes;
}

Result<std::optional<MempoolBlock>> build_mempool_block(const Chain& chain, const Mempool& pool,
                                                        std::string_view miner_address,
                                                        std::uint64_t max_reply_bytes) {
  std::vector<Transaction> candidates = mempool_transactions_in_order(pool);
  // An empty pool is a success without a value, which mine_into_chain_file reports as
  // mempool_empty.
  if (candidates.empty()) return std::optional<MempoolBlock>{};
  sort_transactions_for_mining(candidates);

  // Escaping is per character, so the block's escaped size is the frame's
  // plus one comma and the escaped text per transaction.
  std::uint64_t size = widest_block_frame(chain, miner_address);
  MempoolBlock built;
  std::vector<Transaction> included;
  for (Transaction& tx : candidates) {
    const std::uint64_t grows = escaped_compact_length(tx) + 1;
    // The first test keeps the subtraction from wrapping when the frame alone exceeds the limit.
    // With a limit of 1000 and size at 900, a transaction adding 100 fits and one adding 101 is
    // left out.
    if (size > max_reply_bytes || grows > max_reply_bytes - size) {
      ++built.left_out;
      continue;
    }
    size += grows;
    // The id is taken before the next line moves the transaction away.
    built.txids.push_back(compute_txid_hex(tx));
    included.push_back(std::move(tx));
  }
  if (included.empty()) {
    return std::unexpected(fmt::format(
        "mempool transaction'lari P2P mesaj sinirina sigmiyor: max_message_size_bytes={} transactions={}",
        max_reply_bytes, built.left_out));
  }

  const std::uint64_t height = chain.blocks.size();
  // Fees are known only once the selection is final, which is why the size was counted with the
  // widest coinbase. They are summed before the transactions are moved out of included.
  built.fees = block_fees(chain.utxos, included);
  std::vector<Transaction> txs;
  txs.reserve(included.size() + 1);
  txs.push_back(build_coinbase_tx(block_subsidy(chain), miner_address, TREASURY_ADDRESS, height, built.fees));
  for (Transaction& tx : included) txs.push_back(std::move(tx));
  built.block = next_block_template(chain, std::move(txs));
  return std::optional<MempoolBlock>(std::move(built));
}

namespace {

IoResult<Chain> chain_for_mining(IoResult<std::string> text, bool genesis_when_missing) {
  if (!text && text.error().kind == IoErrorKind::not_found && genesis_when_missing) {
    return chain_from_genesis(build_genesis_block());
  }
  if (!text) return std::unexpected(std::move(text.error()));
  return chain_from_file_text(std::move(*text));
}

// The chain file's text and the mempool as one snapshot: read under both
// locks (in the usual order), so no block and its mempool change fall
// between the two reads. Only the reads run locked; the replay does not.
struct MiningSnapshot {
  IoResult<std::string> chain_text;
  std::optional<IoResult<Mempool>> pool;
};

MiningSnapshot read_mining_snapshot(const MiningRequest& request) {
  // Coinbase mining reads a single file, so there is no second one to keep in step and no lock is
  // taken.
  if (!request.mempool_path) return {read_file_utf8(request.chain_path), std::nullopt};
  // commit_chain_extension takes the same two locks in this order; the reverse order in either
  // place could deadlock them.
  const StateFileLock chain_lock(request.chain_path);
  const StateFileLock pool_lock(*request.mempool_path);
  MiningSnapshot snapshot{read_file_utf8(request.chain_path), std::nullopt};
  // A load error is stored rather than returned here; mine_into_chain_file looks at it after the
  // locks are released.
  snapshot.pool.emplace(load_mempool_or_new(*request.mempool_path));
  return snapshot;
}

}  // namespace

IoResult<Chain> load_chain_for_mining(const std::filesystem::path& chain_path, bool genesis_when_missing) {
  return chain_for_mining(read_file_utf8(chain_path), genesis_when_missing);
}

std::expected<void, MiningFailure> commit_chain_extension(const std::filesystem::path& chain_path,
                                                          bool genesis_when_missing, std::string_view base_tip_hash,
                                                          const Chain& chain,
                                                          const std::filesystem::path* mempool_path,
                                                          std::span<const std::string> txids) {
  using Kind = MiningFailure::Kind;
  // Held until the function returns, so no other holder of this lock can move the tip between the
  // comparison and the save.
  const StateFileLock chain_lock(chain_path);
  auto tip = current_tip_hash(chain_path, genesis_when_missing);
  if (!tip) return std::unexpected(failure(Kind::chain_load, tip.error()));
  // If the block was mined on tip A and another process has since appended B, the hashes differ
  // and nothing is written.
  if (*tip != base_tip_hash) {
    return std::unexpected(failure(Kind::stale, fmt::format("chain tip degisti: beklenen={} bulunan={}",
                                                            base_tip_hash, tip->empty() ? "<yok>" : *tip)));
  }

  // Declared outside the if so that the pool's lock lasts through its save at the end.
  std::optional<StateFileLock> pool_lock;
  std::optional<Mempool> pool;
  if (mempool_path != nullptr) {
    pool_lock.emplace(*mempool_path);
    // The pool is read again instead of reusing the snapshot, so transactions that arrived during
    // mining survive. Loading it before the chain is saved means an unreadable pool fails with
    // neither file written.
    auto loaded = load_mempool_or_new(*mempool_path);
    if (!loaded) return std::unexpected(failure(Kind::mempool_load, loaded.error().message));
    remove_included(*loaded, txids);
    pool = std::move(*loaded);
  }
  // The chain goes first: if the process stops between the saves, the mined transactions are still
  // in the pool file rather than missing from both.
  if (auto saved = save_chain(chain, chain_path); !saved) {
    return std::unexpected(failure(Kind::chain_save, saved.error().message));
  }
  if (pool) {
    if (auto saved = save_mempool(*pool, *mempool_path); !saved) {
      return std::unexpected(failure(Kind::mempool_save, saved.error().message));
    }
  }
  return {};
}

std::expected<MiningOutcome, MiningFailure> mine_into_chain_file(
    const MiningRequest& request, const std::function<void(const Chain&)>& on_first_load) {
  using Kind = MiningFailure::Kind;
  // Zero or a negative setting still gives one attempt.
  const int attempts = request.max_attempts < 1 ? 1 : request.max_attempts;
  std::string last_stale;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    MiningSnapshot snapshot = read_mining_snapshot(request);
    auto chain = chain_for_mining(std::move(snapshot.chain_text), request.genesis_when_missing);
    if (!chain) return std::unexpected(failure(Kind::chain_load, chain.error().message));
    std::optional<Mempool> pool;
    if (snapshot.pool) {
      if (!*snapshot.pool) return std::unexpected(failure(Kind::mempool_load, snapshot.pool->error().message));
      pool = std::move(**snapshot.pool);
    }
    if (attempt == 0 && on_first_load) on_first_load(*chain);

    MiningOutcome outcome;
    Block block;
    std::vector<std::string> txids;
    if (pool) {
      auto built = build_mempool_block(*chain, *pool, request.miner_address, request.max_reply_bytes);
      if (!built) return std::unexpected(failure(Kind::too_large, built.error()));
      // Returns success with the outcome's chain left empty, so callers must check mempool_empty
      // before using it.
      if (!*built) {
        outcome.mempool_empty = true;
        return outcome;
      }
      block = std::move((*built)->block);
      txids = std::move((*built)->txids);
      outcome.left_out = (*built)->left_out;
      search_nonce(block.header);
    } else {
      block = mine_coinbase_block(*chain, request.miner_address);
    }

    // Copied before the block is moved into the chain; the commit expects the file's tip to have
    // this hash.
    const std::string base_tip = block.header.prev_hash;
    // Extends the in-memory chain that the commit then writes whole. A refusal ends the run
    // without another attempt.
    if (auto appended = append_block(*chain, std::move(block)); !appended) {
      return std::unexpected(failure(Kind::rejected, appended.error()));
    }
    const std::filesystem::path* mempool_path = request.mempool_path ? &*request.mempool_path : nullptr;
    auto committed = commit_chain_extension(request.chain_path, request.genesis_when_missing, base_tip, *chain,
                                            mempool_path, txids);
    if (committed) {
      outcome.chain = std::move(*chain);
      return outcome;
    }
    // Other failures must not loop: after mempool_save the block is already on the chain file, and
    // a retry would mine a further one.
    if (committed.error().kind != Kind::stale) return std::unexpected(committed.error());
    last_stale = committed.error().message;
  }
  return std::unexpected(
      failure(Kind::stale, fmt::format("{} denemede de blok eklenemedi; {}", attempts, last_stale)));
}

void prune_mempool_file_after_block(const Block& block, const std::filesystem::path& path) {
  const StateFileLock lock(path);
  // Unlike load_mempool_or_new, this fails for a missing file, so no pool file is created just to
  // prune it.
  auto pool = load_mempool(path);
  if (!pool) return;
  bool removed = false;
  for (const Transaction& tx : block.transactions) {
    // The coinbase is tried like the rest; an id the pool does not hold leaves the flag as it was.
    if (remove_mempool_tx(*pool, compute_txid_hex(tx))) removed = true;
  }
  if (removed) (void)save_mempool(*pool, path);
}

}  // namespace qeln
