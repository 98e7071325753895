/*
 * Answers block and transaction lookups over HTTP in two JSON shapes: fixed records for the
 * /block/ and /tx/ routes, and objects built member by member for the /api/explorer/ routes. A
 * handler loads the verified chain, returns an error body if that fails, finds its block or
 * transaction and renders it. Transaction lookups ask the chain's index first and read the mempool
 * only when the chain has no match. Fees and input rows are written once over a "previous output"
 * callable, so they work with the map built here and with the chain's own index. The route table
 * near the end ties paths to handlers.
 */
#include "rpc/explorer_routes.h"

#include <array>

#include "ledger/block.h"
#include "ledger/header_table.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/mempool_file.h"
#include "ledger/text.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/shared_mempool.h"
#include "rpc/replies.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"
#include "rpc/state_update.h"
#include "rpc/status_routes.h"

namespace qeln {
namespace {

// Base units in one coin, held as a double so that coins() divides in floating point: 150000000
// units give 1.5.
constexpr double kCoin = 100000000.0;
// The largest 32-bit value. With the all-zero txid it marks an input that spends no earlier
// output.
constexpr std::uint32_t kCoinbaseVout = 4294967295U;

// A double holds whole numbers exactly only up to 2^53, so a very large amount may be rounded. The
// rows that use this carry the exact integer beside it in a _satoshi member.
double coins(std::uint64_t base_units) { return static_cast<double>(base_units) / kCoin; }

// Accepts the full 64-bit range. Callers use the empty result differently: the /block/ route
// rejects the text, the explorer block lookup goes on to read it as a hash.
std::optional<std::uint64_t> parse_height(std::string_view text) { return parse_unsigned_decimal(text, UINT64_MAX); }

// Compares the height in the block's own header instead of using it as a position, so the cost
// grows with the chain; the first match wins. The pointer refers into the chain, so the caller
// must keep the loaded chain alive while using it. A height above the tip gives null.
const Block* block_at_height(const Chain& chain, std::uint64_t height) {
  for (const Block& b : chain.blocks) {
    if (b.header.height == height) return &b;
  }
  return nullptr;
}

// The legacy reply records, members in reply order.
struct BlockNotFound {
  // The default text lets callers name just the height when they build the record.
  std::string_view error = "block not found";
  std::uint64_t height = 0;
};
// The reply's member names and their order come from this list, not from the struct, so a new
// field has to be added in both places.
constexpr auto describe(json::Tag<BlockNotFound>) {
  return json::record<BlockNotFound>("BlockNotFound", json::field("error", &BlockNotFound::error),
                                     json::field("height", &BlockNotFound::height));
}

struct TxNotFound {
  std::string_view error = "tx not found";
  // Borrowed from the request's text, so the record must be turned into JSON while that text still
  // exists.
  std::string_view txid;
};
constexpr auto describe(json::Tag<TxNotFound>) {
  return json::record<TxNotFound>("TxNotFound", json::field("error", &TxNotFound::error),
                                  json::field("txid", &TxNotFound::txid));
}

// The views and spans borrow from the transaction and its context; nothing is copied before
// serialization. legacy_tx_reply fills the record by position, so reordering members here changes
// which value goes where.
struct LegacyTxReply {
  std::string_view txid;
  std::string_view status;
  // Empty, like the timestamp, while the transaction is pending.
  std::optional<std::uint64_t> block_height;
  std::uint64_t confirmations = 0;
  std::optional<std::uint64_t> timestamp;
  std::uint64_t fee_satoshi = 0;
  std::span<const TxInput> inputs;
  std::span<const TxOutput> outputs;
};
constexpr auto describe(json::Tag<LegacyTxReply>) {
  using R = LegacyTxReply;
  return json::record<R>("LegacyTxReply", json::field("txid", &R::txid), json::field("status", &R::status),
                         json::field("block_height", &R::block_height),
                         json::field("confirmations", &R::confirmations), json::field("timestamp", &R::timestamp),
                         json::field("fee_satoshi", &R::fee_satoshi), json::field("inputs", &R::inputs),
                         json::field("outputs", &R::outputs));
}

// The hash and ids are owned strings because they are computed for the reply, while prev_hash is a
// view into the loaded block. It is filled by position too, in handle_block_by_height.
struct LegacyBlockReply {
  std::uint64_t height = 0;
  std::string hash;
  std::string_view prev_hash;
  std::uint64_t tx_count = 0;
  std::uint32_t difficulty = 0;
  std::uint64_t timestamp = 0;
  std::vector<std::string> txids;
};
constexpr auto describe(json::Tag<LegacyBlockReply>) {
  using R = LegacyBlockReply;
  return json::record<R>("LegacyBlockReply", json::field("height", &R::height), json::field("hash", &R::hash),
                         json::field("prev_hash", &R::prev_hash), json::field("tx_count", &R::tx_count),
                         json::field("difficulty", &R::difficulty), json::field("timestamp", &R::timestamp),
                         json::field("txids", &R::txids));
}

struct LegacyTxidsReply {
  std::uint64_t height = 0;
  std::uint64_t tx_count = 0;
  std::vector<std::string> txids;
};
constexpr auto describe(json::Tag<LegacyTxidsReply>) {
  using R = LegacyTxidsReply;
  return json::record<R>("LegacyTxidsReply", json::field("height", &R::height), json::field("tx_count", &R::tx_count),
                         json::field("txids", &R::txids));
}

// The explorer's load errors, members in key order.
std::string explorer_load_error(std::string_view error, std::string_view details) {
  json::Value v = json::Value::object();
  v["details"] = details;
  v["error"] = error;
  return json::to_json(v);
}

std::string explorer_chain_error(std::string_view details) { return explorer_load_error("chain load failed", details); }

// The pool a lookup of an id the chain lacks reads, from the file's owner:
// none for a missing file; a file that does not load is the answer's error.
struct PoolRead {
  // Shared ownership keeps the pool alive for the whole lookup, whatever its owner does meanwhile.
  std::shared_ptr<const Mempool> pool;
  // Set only when the file exists but does not load. With both members empty there is simply no
  // pool, and the lookup ends as "not found".
  std::optional<std::string> error;
};

PoolRead read_pool(MempoolFile& mempool) {
  auto read = mempool.read();
  if (read) return {std::move(*read), std::nullopt};
  // A missing file is treated as a pool with nothing in it, not as a failure.
  if (read.error().kind == IoErrorKind::not_found) return {};
  return {nullptr, std::move(read.error().message)};
}

// The caller picks the member that echoes its input: "query" for blocks, "txid" for transactions.
// The value goes out as the request wrote it, not lowercased.
std::string explorer_not_found(std::string_view error, std::string_view key, std::string_view value) {
  json::Value v = json::Value::object();
  v["error"] = error;
  v[key] = value;
  return json::to_json(v);
}

// Builds and serializes the record in one expression, while the transaction and context it borrows
// from are still alive.
std::string legacy_tx_reply(std::string_view txid, const Transaction& tx, const ExplorerTxContext& where,
                            std::uint64_t fee) {
  return json::to_json(LegacyTxReply{txid, where.status, where.block_height, where.confirmations, where.timestamp, fee,
                                     tx.inputs, tx.outputs});
}

// The block must belong to this chain, because the confirmation count combines the chain's length
// with the block's height.
ExplorerTxContext confirmed_in(const Chain& chain, const Block& block) {
  return {block.header.height, block.header.timestamp, "Confirmed", block_hash_hex(block.header),
          confirmation_count(chain.blocks.size(), block.header.height)};
}

// The empty height, timestamp and hash become nulls in the explorer reply. Confirmations are 0
// here, whereas a transaction in a block has at least 1.
const ExplorerTxContext kPending{std::nullopt, std::nullopt, "Pending", std::nullopt, 0};

}  // namespace

// Computes the id of every transaction in the chain, so one call costs a pass over the whole
// chain. The handlers below use the chain's kept index instead.
OutputIndex build_output_index(const Chain& chain) {
  OutputIndex index;
  for (const Block& block : chain.blocks) {
    for (const Transaction& tx : block.transactions) {
      const std::string txid = compute_txid_hex(tx);
      for (std::size_t vout = 0; vout < tx.outputs.size(); ++vout) {
        // Assigning over an equal key makes the last transaction with a given id win, which is
        // also what the chain index's lookup returns. A plain insert would keep the first and the
        // two could value an input differently.
        index.insert_or_assign(outpoint_key(txid, static_cast<std::uint32_t>(vout)),
                               IndexedOutput{tx.outputs[vout].address, tx.outputs[vout].value});
      }
    }
  }
  return index;
}

// The ids are computed from the transactions, not read from stored text, and stay in block order.
std::vector<std::string> collect_txid_hex(std::span<const Transaction> transactions) {
  std::vector<std::string> ids;
  ids.reserve(transactions.size());
  for (const Transaction& tx : transactions) ids.push_back(compute_txid_hex(tx));
  return ids;
}

bool is_explorer_coinbase(const Transaction& tx) {
  // The size test must come first, as it guarantees that inputs[0] exists.
  return tx.inputs.size() == 1 && tx.inputs[0].prev_vout == kCoinbaseVout && tx.inputs[0].prev_txid == ZERO_HASH_HEX;
}

namespace {

// The output an input spends, as the explorer values it: its address and
// value, or none when the chain never made it.
struct PreviousOutput {
  // Points into the index that answered, so it must not outlive that index.
  std::string_view address;
  std::uint64_t value = 0;
};

// The returned callable keeps a reference to the index. Callers pass it on within the same
// expression, while the index is still alive. It must build its key with outpoint_key, as
// build_output_index does, or nothing would be found.
auto previous_in(const OutputIndex& index) {
  return [&index](const TxInput& input) -> std::optional<PreviousOutput> {
    const auto it = index.find(outpoint_key(input.prev_txid, input.prev_vout));
    if (it == index.end()) return std::nullopt;
    return PreviousOutput{it->second.address, it->second.value};
  };
}

// The chain index answers as the output index does: the output of the last
// transaction of that id (ids are keyed by their lowercase text).
auto previous_in(const ChainIndex& index) {
  return [&index](const TxInput& input) -> std::optional<PreviousOutput> {
    const TxOutput* out = index.find_output(input.prev_txid, input.prev_vout);
    if (out == nullptr) return std::nullopt;
    return PreviousOutput{out->address, out->value};
  };
}

// The callable maps an input to the output it spends, or to none. With inputs worth 500 and
// unknown, and outputs of 450, the sums are 500 and 450 and the fee is 50.
std::uint64_t fee_with(const Transaction& tx, const auto& previous) {
  std::uint64_t in = 0;
  for (const TxInput& input : tx.inputs) {
    if (const auto spent = previous(input)) in += spent->value;
  }
  std::uint64_t out = 0;
  for (const TxOutput& output : tx.outputs) out += output.value;
  // Comparing first keeps the unsigned subtraction from wrapping: 300 in and 450 out give 0, not a
  // number close to 2^64.
  return in > out ? in - out : 0;
}

// Gives one row per input, in input order. An unknown previous output shows as null address and
// value, which a reader can tell apart from an output worth 0, although fee_with counts both the
// same.
json::Value input_rows_with(std::span<const TxInput> inputs, const auto& previous) {
  json::Value rows = json::Value::array();
  for (const TxInput& input : inputs) {
    const std::optional<PreviousOutput> spent = previous(input);
    json::Value row = json::Value::object();
    row["prev_address"] = spent ? json::Value(spent->address) : json::Value(nullptr);
    row["prev_txid"] = input.prev_txid;
    row["prev_value_satoshi"] = spent ? json::Value(spent->value) : json::Value(nullptr);
    row["prev_vout"] = input.prev_vout;
    row["public_key"] = input.public_key;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::uint64_t fee_from_index(const Transaction& tx, const OutputIndex& index) {
  return fee_with(tx, previous_in(index));
}

std::uint64_t fee_from_index(const Transaction& tx, const ChainIndex& index) {
  return fee_with(tx, previous_in(index));
}

// With 10 blocks the tip is at 9, so height 7 has 9 - 7 + 1 = 3 confirmations and the tip itself
// has 1. This relies on heights starting at 0 and rising by one per block.
std::uint64_t confirmation_count(std::size_t block_count, std::uint64_t height) {
  // An empty chain takes 0 here, since 0 - 1 would wrap to the largest value.
  const std::uint64_t tip = block_count == 0 ? 0 : block_count - 1;
  return tip >= height ? tip - height + 1 : 1;
}

// The reward is the sum of the first transaction's outputs, whatever it pays out, and is not
// worked out from a subsidy rule. That transaction is not checked to be a coinbase.
json::Value explorer_block_row(const Block& block) {
  std::uint64_t reward = 0;
  // Calling front() on an empty list is undefined, so a block without transactions keeps a reward
  // of 0.
  if (!block.transactions.empty()) {
    for (const TxOutput& out : block.transactions.front().outputs) reward += out.value;
  }
  json::Value row = json::Value::object();
  row["difficulty"] = block.header.difficulty;
  row["hash"] = block_hash_hex(block.header);
  row["height"] = block.header.height;
  row["reward_qeln"] = coins(reward);
  row["reward_satoshi"] = reward;
  row["timestamp"] = block.header.timestamp;
  row["tx_count"] = block.transactions.size();
  return row;
}

json::Value explorer_block_rows(std::span<const Block> blocks, std::size_t count) {
  json::Value rows = json::Value::array();
  std::size_t taken = 0;
  // Walks back from the last block and stops at whichever ends first: three blocks and a count of
  // 2 give the blocks at positions 2 and 1, while a count of 100 gives all three.
  for (auto it = blocks.rbegin(); it != blocks.rend() && taken < count; ++it, ++taken) {
    rows.push_back(explorer_block_row(*it));
  }
  return rows;
}

json::Value explorer_input_rows(std::span<const TxInput> inputs, const OutputIndex& index) {
  return input_rows_with(inputs, previous_in(index));
}

json::Value explorer_input_rows(std::span<const TxInput> inputs, const ChainIndex& index) {
  return input_rows_with(inputs, previous_in(index));
}

json::Value explorer_output_rows(std::span<const TxOutput> outputs) {
  json::Value rows = json::Value::array();
  for (std::size_t vout = 0; vout < outputs.size(); ++vout) {
    json::Value row = json::Value::object();
    row["address"] = outputs[vout].address;
    row["value_qeln"] = coins(outputs[vout].value);
    row["value_satoshi"] = outputs[vout].value;
    // The position in the list is the output's index, the number a later input names as prev_vout.
    row["vout"] = vout;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The index may be of either type; overloads of fee_from_index and explorer_input_rows pick the
// matching lookup, so both public versions give the same members.
std::string tx_detail_with(std::string_view txid, const Transaction& tx, const ExplorerTxContext& where,
                           const auto& index) {
  // A coinbase creates its coins instead of spending earlier outputs, so no fee is looked up for
  // it.
  const std::uint64_t fee = is_explorer_coinbase(tx) ? 0 : fee_from_index(tx, index);
  // Writes null instead of leaving the member out, so confirmed and pending replies carry the same
  // keys.
  const auto optional_number = [](const std::optional<std::uint64_t>& n) {
    return n ? json::Value(*n) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  v["block_hash"] = where.block_hash ? json::Value(*where.block_hash) : json::Value(nullptr);
  v["block_height"] = optional_number(where.block_height);
  v["confirmations"] = where.confirmations;
  v["fee_qeln"] = coins(fee);
  v["fee_satoshi"] = fee;
  v["inputs"] = explorer_input_rows(tx.inputs, index);
  v["outputs"] = explorer_output_rows(tx.outputs);
  v["status"] = where.status;
  v["timestamp"] = optional_number(where.timestamp);
  v["txid"] = txid;
  v["type"] = "tx";
  return json::to_json(v);
}

// The id a looked-up text names: the text itself when it is written as ids
// are (64 lowercase hex digits), or, ignoring ASCII case, in lower case.
std::optional<Hash32> id_named(std::string_view text, bool ignore_case) {
  if (!ignore_case) return txid_from_text(text);
  std::string lower(text);
  for (char& c : lower) {
    // Just the ASCII capitals change. Other bytes stay as they are, and txid_from_text then
    // decides whether the result is an id.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return txid_from_text(lower);
}

// The first transaction of the chain with that id, from the chain's index.
const Transaction* confirmed_tx(const ChainIndex& index, std::string_view text, bool ignore_case,
                                const Block** block) {
  const std::optional<Hash32> id = id_named(text, ignore_case);
  // Text that is no id counts as "not in the chain", so the callers go on to the mempool with it.
  if (!id) return nullptr;
  const std::optional<TxRef> ref = index.first_tx(*id);
  if (!ref) return nullptr;
  *block = &index.chain().blocks[ref->block];
  // Both pointers refer into the chain behind the index, so the caller must hold the index while
  // using them. The block pointer is written only when a transaction is found.
  return &(*block)->transactions[ref->tx];
}

}  // namespace

std::string explorer_tx_detail_json(std::string_view txid, const Transaction& tx, const ExplorerTxContext& where,
                                    const OutputIndex& index) {
  return tx_detail_with(txid, tx, where, index);
}

std::string explorer_tx_detail_json(std::string_view txid, const Transaction& tx, const ExplorerTxContext& where,
                                    const ChainIndex& index) {
  return tx_detail_with(txid, tx, where, index);
}

std::string handle_block_by_height(const VerifiedChains& chains, const std::string& chain_path, std::uint64_t height) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  // Refers into the loaded result, which lives until the function returns; the views in the reply
  // depend on that.
  const Chain& chain = **loaded;
  const Block* block = block_at_height(chain, height);
  if (!block) return json::to_json(BlockNotFound{.height = height});
  return json::to_json(LegacyBlockReply{block->header.height, block_hash_hex(block->header), block->header.prev_hash,
                                        block->transactions.size(), block->header.difficulty, block->header.timestamp,
                                        collect_txid_hex(block->transactions)});
}

std::string handle_block_txids(const VerifiedChains& chains, const std::string& chain_path, std::uint64_t height) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  const Block* block = block_at_height(chain, height);
  if (!block) return json::to_json(BlockNotFound{.height = height});
  return json::to_json(LegacyTxidsReply{height, block->transactions.size(), collect_txid_hex(block->transactions)});
}

// "12/txs" leaves "12" and lists that block's ids, while "12" alone gives the block. Any other
// ending stays part of the number and makes it invalid.
std::string handle_block_route(const VerifiedChains& chains, const std::string& chain_path, std::string_view param) {
  constexpr std::string_view txs_suffix = "/txs";
  const bool txs = param.size() >= txs_suffix.size() && param.ends_with(txs_suffix);
  const auto height = parse_height(txs ? param.substr(0, param.size() - txs_suffix.size()) : param);
  // Checked before anything is loaded, so a malformed height costs no chain read.
  if (!height) return error_body("invalid block height");
  return txs ? handle_block_txids(chains, chain_path, *height) : handle_block_by_height(chains, chain_path, *height);
}

std::string handle_tx_lookup(const VerifiedChains& chains, const std::string& chain_path,
                             const std::string& mempool_path, std::string_view txid) {
  // The temporary owner lives until the end of this full expression, so the reference passed on is
  // valid for the whole call.
  return handle_tx_lookup(chains, chain_path, *p2p::make_mempool_file(mempool_path), txid);
}

std::string handle_tx_lookup(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                             std::string_view txid) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const IndexedChain index = chain_index_of(chains, *loaded);
  // Taken from the index so that the positions, the block pointer and the block count belong to
  // one chain.
  const Chain& chain = index->chain();
  const Block* block = nullptr;
  if (const Transaction* tx = confirmed_tx(*index, txid, false, &block)) {
    const std::uint64_t fee = is_explorer_coinbase(*tx) ? 0 : fee_from_index(*tx, *index);
    return legacy_tx_reply(txid, *tx, confirmed_in(chain, *block), fee);
  }
  // Read only after the chain had no match, so a mempool file that does not load cannot spoil the
  // answer for a confirmed transaction.
  const PoolRead read = read_pool(mempool);
  if (read.error) return error_details_body(kMempoolLoadFailed, *read.error);
  if (read.pool) {
    const auto it = read.pool->transactions.find(std::string(txid));
    if (it != read.pool->transactions.end()) {
      // Inputs are valued through the chain alone. An input that spends another pending
      // transaction's output is unknown there and adds 0 to the fee's input sum.
      return legacy_tx_reply(txid, it->second, kPending, fee_from_index(it->second, *index));
    }
  }
  return json::to_json(TxNotFound{.txid = txid});
}

std::string handle_explorer_blocks(const VerifiedChains& chains, const std::string& chain_path) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return explorer_chain_error(loaded.error().message);
  const Chain& chain = **loaded;
  json::Value rows = explorer_block_rows(chain.blocks, 100);
  // Must be taken before the rows are moved into the reply below. It counts the rows returned, at
  // most 100, not the blocks in the chain.
  const std::size_t count = rows.get_if<json::Value::Array>()->size();
  json::Value v = json::Value::object();
  v["blocks"] = std::move(rows);
  v["count"] = count;
  // An empty chain also reports 0, so the row count is what tells it from a chain with one block.
  v["tip_height"] = chain.blocks.empty() ? 0 : chain.blocks.size() - 1;
  v["type"] = "blocks";
  return json::to_json(v);
}

std::string handle_explorer_block(const VerifiedChains& chains, const std::string& chain_path, std::string_view query) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return explorer_chain_error(loaded.error().message);
  const Chain& chain = **loaded;
  const Block* found = nullptr;
  // A number wins over a hash. Digits that exceed 64 bits do not parse, so they are looked up as a
  // hash instead.
  if (const auto height = parse_height(query)) {
    found = block_at_height(chain, *height);
  } else {
    // Hashes are written in lower case; the table finds them without
    // hashing the chain.
    const std::optional<std::uint64_t> position = header_table_of(chains, *loaded)->position_of(to_ascii_lower(query));
    // The table was obtained for this same loaded chain, so its position is an index into these
    // blocks.
    if (position) found = &chain.blocks[*position];
  }
  if (!found) return explorer_not_found("block not found", "query", query);
  // Starts from the row the block list uses and adds the members that only the single-block reply
  // has.
  json::Value v = explorer_block_row(*found);
  v["prev_hash"] = found->header.prev_hash;
  json::Value txids = json::Value::array();
  for (std::string& id : collect_txid_hex(found->transactions)) txids.push_back(std::move(id));
  v["txids"] = std::move(txids);
  v["type"] = "block";
  return json::to_json(v);
}

std::string handle_explorer_tx(const VerifiedChains& chains, const std::string& chain_path,
                               const std::string& mempool_path, std::string_view txid) {
  return handle_explorer_tx(chains, chain_path, *p2p::make_mempool_file(mempool_path), txid);
}

std::string handle_explorer_tx(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                               std::string_view txid) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return explorer_chain_error(loaded.error().message);
  const IndexedChain index = chain_index_of(chains, *loaded);
  const Chain& chain = index->chain();
  const Block* block = nullptr;
  if (const Transaction* tx = confirmed_tx(*index, txid, true, &block)) {
    // A confirmed transaction is shown under the id as the request wrote it, capitals included; a
    // pending one below is shown under the pool's own key.
    return explorer_tx_detail_json(txid, *tx, confirmed_in(chain, *block), *index);
  }
  const PoolRead read = read_pool(mempool);
  if (read.error) return explorer_load_error(kMempoolLoadFailed, *read.error);
  if (read.pool) {
    // The pool finds keys by exact text, so ignoring case means comparing them one by one; the
    // cost grows with the pool.
    for (const auto& [key, tx] : read.pool->transactions) {
      if (equals_ignore_ascii_case(key, txid)) return explorer_tx_detail_json(key, tx, kPending, *index);
    }
  }
  return explorer_not_found("tx not found", "txid", txid);
}

namespace {

// The list route needs an exact match. It cannot collide with the single-block prefix, because
// "/api/explorer/blocks" has an "s" where that prefix has its closing slash.
const std::array<Route, 5> kExplorerRoutes = {{
    {.method = http::verb::get, .path = "/block/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_block_route(in.context.chains, in.context.chain_path, in.param);
     }},
    {.method = http::verb::get, .path = "/tx/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_tx_lookup(in.context.chains, in.context.chain_path, *mempool_file_of(in.context), in.param);
     }},
    {.method = http::verb::get, .path = "/api/explorer/blocks", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_explorer_blocks(in.context.chains, in.context.chain_path);
     }},
    {.method = http::verb::get, .path = "/api/explorer/block/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_explorer_block(in.context.chains, in.context.chain_path, in.param);
     }},
    {.method = http::verb::get, .path = "/api/explorer/tx/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_explorer_tx(in.context.chains, in.context.chain_path, *mempool_file_of(in.context), in.param);
     }},
}};

}  // namespace

// The span refers to the static table, so callers may keep it for the life of the program.
std::span<const Route> explorer_routes() { return kExplorerRoutes; }

}  // namespace qeln
