/*
 * Builds the JSON replies for a wallet's recent activity and for the explorer's address page. Both
 * take an AddressSource, which offers candidate transactions in chain order, unspent outputs and a
 * lookup for spent outputs, either from a full scan or from the chain index. Candidates are walked
 * backwards so that the newest come first, and pending transactions from the mempool go ahead of
 * them. The activity reply stops at a row limit; the address page tallies its rows first and then
 * writes them straight into a reserved buffer. The route table at the end connects the handlers to
 * their paths.
 */
#include "rpc/activity_routes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain_index.h"
#include "ledger/hex.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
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

// Base units in one coin, kept as a double so that the division is not an integer one: 150000000
// units give 1.5.
constexpr double kCoin = 100000000.0;
constexpr std::string_view kConfirmed = "Confirmed";
constexpr std::string_view kPending = "Pending";

// Doubles are exact for whole numbers just up to 2^53, so the replies carry the amount in base
// units beside this value.
double coins(std::uint64_t base_units) { return static_cast<double>(base_units) / kCoin; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above `a` before adding, since the unsigned sum would wrap round
  // silently.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view explorer_kind(const Transaction& tx, std::uint64_t spent, bool confirmed) {
  // A pending transaction is not called "Mined" here. One shaped like a coinbase has a spent
  // amount of 0 from spent_by and so shows as "Received".
  if (confirmed && is_explorer_coinbase(tx)) return "Mined";
  // Spending anything from the address decides for "Send", even when change comes back to it.
  return spent > 0 ? "Send" : "Received";
}

// The records of the wallet-activity reply, members in reply order.
struct ActivityRowReply {
  // The views borrow from the WalletActivityRow being serialised, so this record must not outlive
  // it.
  std::string_view txid;
  std::string_view kind;
  std::string_view status;
  std::uint64_t amount_satoshi = 0;
  double amount_qeln = 0;
  std::uint64_t locked_satoshi = 0;
  double locked_qeln = 0;
  std::optional<std::uint64_t> block_height;
};
constexpr auto describe(json::Tag<ActivityRowReply>) {
  using R = ActivityRowReply;
  return json::record<R>("ActivityRowReply", json::field("txid", &R::txid), json::field("kind", &R::kind),
                         json::field("status", &R::status), json::field("amount_satoshi", &R::amount_satoshi),
                         json::field("amount_qeln", &R::amount_qeln), json::field("locked_satoshi", &R::locked_satoshi),
                         json::field("locked_qeln", &R::locked_qeln), json::field("block_height", &R::block_height));
}

struct ActivityReply {
  std::string_view address;
  // Covers the pending sends of the address, including those the row limit keeps out of
  // `activities`.
  std::uint64_t pending_locked_satoshi = 0;
  json::Fixed8 pending_locked_qeln;
  // The number of rows in this reply, not of the address's whole history.
  std::uint64_t activity_count = 0;
  // Rows already serialised to JSON text.
  std::vector<json::RawJson> activities;
};
constexpr auto describe(json::Tag<ActivityReply>) {
  using R = ActivityReply;
  return json::record<R>("ActivityReply", json::field("address", &R::address),
                         json::field("pending_locked_satoshi", &R::pending_locked_satoshi),
                         json::field("pending_locked_qeln", &R::pending_locked_qeln),
                         json::field("activity_count", &R::activity_count), json::field("activities", &R::activities));
}

// The fee rule of the explorer: inputs found (whatever their address) minus
// outputs, 0 when negative; plain 64-bit sums.
std::uint64_t fee_through(const Transaction& tx, const OutputLookup& find) {
  std::uint64_t in = 0;
  for (const TxInput& input : tx.inputs) {
    // An input whose output cannot be found adds nothing, so the fee then comes out too low or as
    // 0. With 500 found in and 490 out, the fee is 10.
    if (const auto spent = find(input.prev_txid, input.prev_vout)) in += spent->value;
  }
  std::uint64_t out = 0;
  for (const TxOutput& output : tx.outputs) out += output.value;
  return in > out ? in - out : 0;
}

// An explorer row and the address reply; members in key order, as the
// explorer has always written them.
struct ExplorerRow {
  // The block fields and the timestamp stay empty for a pending row. The hash is a view, so its
  // string must live until the row is written.
  std::optional<std::string_view> block_hash;
  std::optional<std::uint64_t> block_height;
  std::uint64_t confirmations = 0;
  std::uint64_t fee_satoshi = 0;
  std::string_view kind;
  double received_qeln = 0;
  std::uint64_t received_satoshi = 0;
  double sent_qeln = 0;
  std::uint64_t sent_satoshi = 0;
  std::string_view status;
  std::optional<std::uint64_t> timestamp;
  std::string_view txid;
};
constexpr auto describe(json::Tag<ExplorerRow>) {
  using R = ExplorerRow;
  return json::record<R>("ExplorerRow", json::field("block_hash", &R::block_hash),
                         json::field("block_height", &R::block_height),
                         json::field("confirmations", &R::confirmations), json::field("fee_satoshi", &R::fee_satoshi),
                         json::field("kind", &R::kind), json::field("received_qeln", &R::received_qeln),
                         json::field("received_satoshi", &R::received_satoshi),
                         json::field("sent_qeln", &R::sent_qeln), json::field("sent_satoshi", &R::sent_satoshi),
                         json::field("status", &R::status), json::field("timestamp", &R::timestamp),
                         json::field("txid", &R::txid));
}

// The rows of an address page, tallied before any is written: pending ones
// by pool key, then confirmed ones from the tip down. Pending entries point
// into the loaded pool, which must outlive the listing.
struct ExplorerListing {
  struct Pending {
    const std::string* txid = nullptr;
    const Transaction* tx = nullptr;
    // Amounts are kept from the tally so that writing a row does not have to look up the inputs
    // for them again.
    std::uint64_t received = 0;
    std::uint64_t spent = 0;
  };
  struct Confirmed {
    // A position rather than a pointer: the block and transaction are looked up in source->chain
    // when the row is written.
    TxRef ref;
    std::uint64_t received = 0;
    std::uint64_t spent = 0;
  };
  const AddressSource* source = nullptr;
  std::vector<Pending> pending;
  std::vector<Confirmed> confirmed;
};

// Declared ahead because the reply's description below calls it to write the `transactions`
// member.
void write_explorer_rows(json::Writer& w, const ExplorerListing& listing);

struct ExplorerAddressReply {
  std::string_view address;
  double balance_qeln = 0;
  std::uint64_t balance_satoshi = 0;
  std::optional<std::uint64_t> last_activity_timestamp;
  double pending_received_qeln = 0;
  std::uint64_t pending_received_satoshi = 0;
  double pending_sent_qeln = 0;
  std::uint64_t pending_sent_satoshi = 0;
  double received_qeln = 0;
  std::uint64_t received_satoshi = 0;
  double sent_qeln = 0;
  std::uint64_t sent_satoshi = 0;
  // Counts different transaction ids, so it can be smaller than the number of rows: a transaction
  // both pooled and confirmed has two rows and counts once.
  std::uint64_t transaction_count = 0;
  const ExplorerListing* transactions = nullptr;  // written row by row into the reply
  std::string_view type;
  std::uint64_t utxo_count = 0;
};
constexpr auto describe(json::Tag<ExplorerAddressReply>) {
  using R = ExplorerAddressReply;
  // The reply is built for writing: the custom field's reader returns false, while its writer
  // dereferences `transactions`, which must therefore be set before the reply is serialised.
  return json::record<R>(
      "ExplorerAddressReply", json::field("address", &R::address), json::field("balance_qeln", &R::balance_qeln),
      json::field("balance_satoshi", &R::balance_satoshi),
      json::field("last_activity_timestamp", &R::last_activity_timestamp),
      json::field("pending_received_qeln", &R::pending_received_qeln),
      json::field("pending_received_satoshi", &R::pending_received_satoshi),
      json::field("pending_sent_qeln", &R::pending_sent_qeln),
      json::field("pending_sent_satoshi", &R::pending_sent_satoshi), json::field("received_qeln", &R::received_qeln),
      json::field("received_satoshi", &R::received_satoshi), json::field("sent_qeln", &R::sent_qeln),
      json::field("sent_satoshi", &R::sent_satoshi), json::field("transaction_count", &R::transaction_count),
      json::custom_field(
          "transactions", [](json::Reader&, R&) { return false; },
          [](json::Writer& w, const R& r) { write_explorer_rows(w, *r.transactions); }),
      json::field("type", &R::type), json::field("utxo_count", &R::utxo_count));
}

// A null `block` means a pending row; it leaves the block fields unset and decides the kind and
// status.
void write_explorer_row(json::Writer& w, const Transaction& tx, std::string_view txid, std::uint64_t received,
                        std::uint64_t spent, const OutputLookup& find, const Block* block, std::size_t block_count) {
  ExplorerRow row;
  // Declared outside the branch because row.block_hash is a view into it and is read by the write
  // at the end.
  std::string block_hash;
  if (block != nullptr) {
    block_hash = block_hash_hex(block->header);
    row.block_hash = block_hash;
    row.block_height = block->header.height;
    row.confirmations = confirmation_count(block_count, block->header.height);
    row.timestamp = block->header.timestamp;
  }
  row.fee_satoshi = is_explorer_coinbase(tx) ? std::uint64_t{0} : fee_through(tx, find);
  row.kind = explorer_kind(tx, spent, block != nullptr);
  row.received_qeln = coins(received);
  row.received_satoshi = received;
  row.sent_qeln = coins(spent);
  row.sent_satoshi = spent;
  row.status = block != nullptr ? kConfirmed : kPending;
  row.txid = txid;
  json::write(w, row);
}

void write_explorer_rows(json::Writer& w, const ExplorerListing& listing) {
  const AddressSource& source = *listing.source;
  const Chain& chain = *source.chain;
  // The same order as the tally, pending before confirmed; nothing is sorted again here.
  w.begin_array();
  for (const ExplorerListing::Pending& row : listing.pending) {
    write_explorer_row(w, *row.tx, *row.txid, row.received, row.spent, source.find, nullptr, chain.blocks.size());
  }
  for (const ExplorerListing::Confirmed& row : listing.confirmed) {
    const Block& block = chain.blocks[row.ref.block];
    const Transaction& tx = block.transactions[row.ref.tx];
    // txid_of returns a temporary string. It lives until this call ends, which is long enough for
    // the view inside the row.
    write_explorer_row(w, tx, source.txid_of(row.ref, tx), row.received, row.spent, source.find, &block,
                       chain.blocks.size());
  }
  w.end_array();
}

// Room for the whole reply, so it is written without being moved: at least
// its length (the pages reserved past it are never touched, so they cost no
// memory).
std::size_t explorer_reply_bound(const ExplorerListing& listing, std::string_view address) {
  // A row with an empty id and the widest block hash, numbers and words,
  // and its comma; a chain id adds its 64 digits, a pool key at most six
  // bytes for each of its own.
  static const std::size_t row_bound = [] {
    // Measured once by serialising a row with wide values: a 64-digit hash, the largest integers,
    // doubles with 17 digits and a three-digit exponent, and the longest kind and status words.
    // The 1 added to its length is for the comma.
    const std::string hash(64, 'f');
    const ExplorerRow widest{hash, UINT64_MAX, UINT64_MAX, UINT64_MAX, "Received", 1.2345678901234567e-100,
                             UINT64_MAX, 1.2345678901234567e-100, UINT64_MAX, kConfirmed, UINT64_MAX, {}};
    return json::to_json(widest).size() + 1;
  }();
  constexpr std::size_t kEscapedByte = 6;  // "\u00xx"
  // 1024 covers the members outside the rows. The address comes from the request, so each of its
  // bytes is counted at its escaped width.
  std::size_t bound = 1024 + kEscapedByte * address.size() + (row_bound + 64) * listing.confirmed.size();
  for (const ExplorerListing::Pending& row : listing.pending) bound += row_bound + kEscapedByte * row.txid->size();
  return bound;
}

// Takes the place of the address page when the chain cannot be loaded.
std::string explorer_chain_error(std::string_view message) {
  json::Value v = json::Value::object();
  v["details"] = message;
  v["error"] = "chain load failed";
  return json::to_json(v);
}

}  // namespace

// Includes change that a sender pays back to its own address; callers that want a net amount
// subtract it themselves.
std::uint64_t received_by(const Transaction& tx, std::string_view address) {
  std::uint64_t sum = 0;
  for (const TxOutput& out : tx.outputs) {
    if (out.address == address) sum += out.value;
  }
  return sum;
}

OutputLookup lookup_in(const OutputIndex& index) {
  // Captures the index by reference, so the lookup must not outlive it.
  return [&index](std::string_view txid, std::uint32_t vout) -> std::optional<SpentOutput> {
    const auto it = index.find(outpoint_key(txid, vout));
    if (it == index.end()) return std::nullopt;
    return SpentOutput{it->second.address, it->second.value};
  };
}

OutputLookup lookup_in(const IndexedChain& index) {
  // Captures its own copy of the handle, unlike the overload above, so the lookup does not depend
  // on the caller's variable.
  return [index](std::string_view txid, std::uint32_t vout) -> std::optional<SpentOutput> {
    const TxOutput* out = index->find_output(txid, vout);
    if (out == nullptr) return std::nullopt;
    return SpentOutput{out->address, out->value};
  };
}

// Lists every transaction, whether or not it touches the address, and leaves it to the readers to
// drop those with nothing received or spent. The chain and the index are borrowed and must outlive
// the source.
AddressSource scan_source(const Chain& chain, const OutputIndex& index, std::string_view address) {
  AddressSource source;
  source.chain = &chain;
  source.find = lookup_in(index);
  // Rising block and transaction order matters: the readers walk the list backwards to get the
  // newest first.
  for (std::uint32_t b = 0; b < chain.blocks.size(); ++b) {
    for (std::uint32_t t = 0; t < chain.blocks[b].transactions.size(); ++t) source.scanned_.push_back({b, t});
  }
  for (const auto& [key, utxo] : chain.utxos.entries) {
    if (utxo.output.address == address) source.scanned_unspent_.push_back(&utxo);
  }
  // Set after the loops, because push_back can move a vector's storage and leave an earlier view
  // pointing at freed memory.
  source.candidates = source.scanned_;
  source.unspent = source.scanned_unspent_;
  return source;
}

// Takes candidates and unspent outputs for the address straight from the index, so the cost does
// not grow with a scan of the whole chain here.
AddressSource indexed_source(const IndexedChain& index, std::string_view address) {
  AddressSource source;
  source.chain = &index->chain();
  source.candidates = index->touching(address);
  source.find = lookup_in(index);
  source.unspent = index->unspent(address);
  // Holds what the views above point into.
  source.index = index;
  return source;
}

std::string AddressSource::txid_of(TxRef ref, const Transaction& tx) const {
  // The index already holds the ids; a scanned source has to hash the transaction. `ref` must be
  // the position of `tx`, or the two branches would name different transactions.
  return index ? to_hex(index->txid(ref)) : compute_txid_hex(tx);
}

// The same choice in binary form, which sorts and compares without going through hex.
Hash32 AddressSource::id_of(TxRef ref, const Transaction& tx) const {
  return index ? index->txid(ref) : compute_txid(tx);
}

std::uint64_t spent_by(const Transaction& tx, std::string_view address, const OutputLookup& find) {
  // A coinbase creates coins and spends no earlier output, so its inputs are not looked up.
  if (is_explorer_coinbase(tx)) return 0;
  std::uint64_t sum = 0;
  for (const TxInput& in : tx.inputs) {
    const auto spent = find(in.prev_txid, in.prev_vout);
    // Inputs that cannot be found, or that belong to other addresses, add nothing.
    if (spent && spent->address == address) sum += spent->value;
  }
  return sum;
}

std::uint64_t spent_by(const Transaction& tx, std::string_view address, const OutputIndex& index) {
  // The lookup made here borrows the index for the length of this call.
  return spent_by(tx, address, lookup_in(index));
}

namespace {

// The entry without its id, which the caller may already know.
std::optional<WalletActivityRow> activity_entry_unnamed(const Transaction& tx, std::string_view address,
                                                        const OutputLookup& find, std::string_view status,
                                                        std::optional<std::uint64_t> block_height) {
  const std::uint64_t received = received_by(tx, address);
  WalletActivityRow row;
  row.status = status;
  row.block_height = block_height;
  // With no earlier outputs to look up, the row can just be income. A coinbase is "Mined" here
  // whatever its status, unlike in explorer_kind.
  if (is_explorer_coinbase(tx) || tx.inputs.empty()) {
    if (received == 0) return std::nullopt;
    row.kind = is_explorer_coinbase(tx) ? "Mined" : "Received";
    row.amount_satoshi = received;
  } else {
    const std::uint64_t spent = spent_by(tx, address, find);
    if (spent == 0 && received == 0) return std::nullopt;
    if (spent > 0) {
      const std::uint64_t total = total_output_value(tx);
      // The total exceeds what came back when some output pays another address. Otherwise the
      // whole value returned to the sender, and the amount spent is the base instead.
      const std::uint64_t base = total > received ? total : spent;
      row.kind = "Send";
      // With outputs of 100 and change of 40 the amount is 60, without the fee. Spending 100 and
      // getting back the only output of 99 shows 1. If others' inputs make the address receive
      // more than it spent, the result is 0 rather than a wrapped number.
      row.amount_satoshi = base >= received ? base - received : 0;
      // While pending, the full value of the spent outputs is locked, change included: spending
      // 100 to pay 60 locks 100. Confirmation brings it to 0.
      row.locked_satoshi = status == kPending ? spent : 0;
    } else {
      row.kind = "Received";
      row.amount_satoshi = received;
    }
  }
  return row;
}

}  // namespace

std::optional<WalletActivityRow> wallet_activity_entry(const Transaction& tx, std::string_view address,
                                                       const OutputLookup& find, std::string_view status,
                                                       std::optional<std::uint64_t> block_height) {
  auto row = activity_entry_unnamed(tx, address, find, status, block_height);
  // Hashing is left until the entry is known to be a row, since unrelated transactions give none.
  if (row) row->txid = compute_txid_hex(tx);
  return row;
}

std::optional<WalletActivityRow> wallet_activity_entry(const Transaction& tx, std::string_view address,
                                                       const OutputIndex& index, std::string_view status,
                                                       std::optional<std::uint64_t> block_height) {
  return wallet_activity_entry(tx, address, lookup_in(index), status, block_height);
}

std::string serialize_wallet_activity_row(const WalletActivityRow& row) {
  // Adds the coin amounts beside the base units; the row itself stores just the integers.
  return json::to_json(ActivityRowReply{row.txid, row.kind, row.status, row.amount_satoshi, coins(row.amount_satoshi),
                                        row.locked_satoshi, coins(row.locked_satoshi), row.block_height});
}

std::string wallet_activity_json(const AddressSource& source, MempoolFile& mempool, std::string_view address,
                                 std::size_t limit) {
  const Chain& chain = *source.chain;
  std::vector<WalletActivityRow> pending;
  // When the pool cannot be read, the reply goes out with confirmed rows and a locked total of 0.
  if (const auto pool = mempool.read()) {
    for (const auto& [key, tx] : (*pool)->transactions) {
      if (auto row = wallet_activity_entry(tx, address, source.find, kPending, std::nullopt)) {
        pending.push_back(std::move(*row));
      }
    }
  }
  // Sorted by computed id, so the order does not depend on how the pool's container happens to
  // iterate.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const WalletActivityRow& a, const WalletActivityRow& b) { return a.txid < b.txid; });
  std::uint64_t locked = 0;
  // Summed over the pending rows before the limit cuts them, so the locked total stays right when
  // some are not shown.
  for (const WalletActivityRow& row : pending) {
    if (row.kind == "Send") locked = saturating_add(locked, row.locked_satoshi);
  }

  std::vector<std::string> rows;
  for (const WalletActivityRow& row : pending) {
    // Pending rows use up the limit first: with a limit of 20 and 25 pending rows, the reply holds
    // 20 of them and no confirmed one.
    if (rows.size() == limit) break;
    rows.push_back(serialize_wallet_activity_row(row));
  }
  // Newest block first, and within a block the last transaction first.
  for (auto ref = source.candidates.rbegin(); ref != source.candidates.rend() && rows.size() < limit; ++ref) {
    const Block& block = chain.blocks[ref->block];
    const Transaction& tx = block.transactions[ref->tx];
    // Uses the unnamed form so that the id can come from the source, which an indexed one has at
    // hand without hashing.
    if (auto row = activity_entry_unnamed(tx, address, source.find, kConfirmed, block.header.height)) {
      row->txid = source.txid_of(*ref, tx);
      rows.push_back(serialize_wallet_activity_row(*row));
    }
  }

  return json::to_json(ActivityReply{address, locked, {coins(locked)}, rows.size(), raw_json_rows(rows)});
}

std::string activity_chain_error(std::string_view message) {
  return error_details_body("chain load failed", message);
}

std::string handle_wallet_activity(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                   std::string_view address, std::size_t limit) {
  // A chain that fails to load yields an error body as the reply text, not an exception or an
  // empty reply.
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return activity_chain_error(loaded.error().message);
  return wallet_activity_json(indexed_source(chain_index_of(chains, *loaded), address), mempool, address, limit);
}

std::string handle_wallet_activity(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& mempool_path, std::string_view address, std::size_t limit) {
  // Opens a mempool file for this one call; the temporary lives until the reply has been built.
  return handle_wallet_activity(chains, chain_path, *p2p::make_mempool_file(mempool_path), address, limit);
}

std::string explorer_address_json(const AddressSource& source, MempoolFile& mempool, std::string_view address) {
  const Chain& chain = *source.chain;
  std::uint64_t balance = 0;
  // The balance is the sum of unspent outputs, not received minus sent, so pending transactions do
  // not change it.
  for (const Utxo* utxo : source.unspent) balance = saturating_add(balance, utxo->output.value);
  const std::size_t owned = source.unspent.size();

  // First the totals and the count, which the reply puts before the rows;
  // the rows are written straight into the reply afterwards.
  ExplorerListing listing{&source, {}, {}};
  std::uint64_t received_total = 0;
  std::uint64_t sent_total = 0;
  std::optional<std::uint64_t> last_activity;
  // Every row's id, to count each id once (a pooled transaction may be in
  // the chain already).
  std::vector<Hash32> confirmed_ids;
  // Nearly every candidate of an indexed source is a row.
  listing.confirmed.reserve(source.candidates.size());
  confirmed_ids.reserve(source.candidates.size());
  for (auto ref = source.candidates.rbegin(); ref != source.candidates.rend(); ++ref) {
    const Block& block = chain.blocks[ref->block];
    const Transaction& tx = block.transactions[ref->tx];
    const std::uint64_t received = received_by(tx, address);
    const std::uint64_t spent = tx.inputs.empty() ? 0 : spent_by(tx, address, source.find);
    received_total = saturating_add(received_total, received);
    sent_total = saturating_add(sent_total, spent);
    // Drops candidates that do not concern the address, which is most of the work with a scanned
    // source.
    if (received == 0 && spent == 0) continue;
    confirmed_ids.push_back(source.id_of(*ref, tx));
    // Takes the largest timestamp instead of the first row's, so the result holds even where
    // timestamps do not rise with block height. Pending rows do not affect it.
    last_activity = std::max(last_activity.value_or(0), block.header.timestamp);
    listing.confirmed.push_back({*ref, received, spent});
  }
  std::sort(confirmed_ids.begin(), confirmed_ids.end());
  // Starts as the number of different confirmed ids: a, a, b gives 2.
  std::uint64_t distinct = static_cast<std::uint64_t>(
      std::unique(confirmed_ids.begin(), confirmed_ids.end()) - confirmed_ids.begin());

  std::uint64_t pending_received = 0;
  std::uint64_t pending_sent = 0;
  // Held until the reply is written: its rows point into it.
  const auto pool = mempool.read();
  // Without a readable pool the pending totals stay 0 and the page shows confirmed rows alone.
  if (pool) {
    // Key order, so the pending rows come out the same on every request.
    std::vector<const std::pair<const std::string, Transaction>*> entries;
    // Pointers are sorted instead of copies of the transactions; they stay valid as long as `pool`
    // is held.
    for (const auto& entry : (*pool)->transactions) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : entries) {
      const Transaction& tx = entry->second;
      const std::uint64_t received = received_by(tx, address);
      // Inputs are resolved through the source's lookup, not through the pool's own transactions.
      const std::uint64_t spent = spent_by(tx, address, source.find);
      pending_received = saturating_add(pending_received, received);
      pending_sent = saturating_add(pending_sent, spent);
      if (received == 0 && spent == 0) continue;
      // Chain ids are lowercase hex: a key in any other form is an id of its own.
      const std::optional<Hash32> id = txid_from_text(entry->first);
      if (!id || !std::binary_search(confirmed_ids.begin(), confirmed_ids.end(), *id)) ++distinct;
      listing.pending.push_back({&entry->first, &tx, received, spent});
    }
  }
  confirmed_ids = {};

  std::string out;
  // Must follow the tally, because the bound depends on the number of confirmed rows and the
  // length of the pending keys.
  out.reserve(explorer_reply_bound(listing, address));
  // The rows are produced during this append, through the pointer to `listing`; the listing, the
  // pool and the source must all still be alive here.
  json::append(out, ExplorerAddressReply{
                        .address = address,
                        .balance_qeln = coins(balance),
                        .balance_satoshi = balance,
                        .last_activity_timestamp = last_activity,
                        .pending_received_qeln = coins(pending_received),
                        .pending_received_satoshi = pending_received,
                        .pending_sent_qeln = coins(pending_sent),
                        .pending_sent_satoshi = pending_sent,
                        .received_qeln = coins(received_total),
                        .received_satoshi = received_total,
                        .sent_qeln = coins(sent_total),
                        .sent_satoshi = sent_total,
                        .transaction_count = distinct,
                        .transactions = &listing,
                        .type = "address",
                        .utxo_count = owned,
                    });
  return out;
}

std::string handle_explorer_address(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                    std::string_view address) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return explorer_chain_error(loaded.error().message);
  // The index is taken for the chain just loaded, so that the positions in it refer to the same
  // blocks.
  return explorer_address_json(indexed_source(chain_index_of(chains, *loaded), address), mempool, address);
}

std::string handle_explorer_address(const VerifiedChains& chains, const std::string& chain_path,
                                    const std::string& mempool_path, std::string_view address) {
  return handle_explorer_address(chains, chain_path, *p2p::make_mempool_file(mempool_path), address);
}

namespace {

// Both paths match as prefixes, and the handlers take the address from in.param. The wallet route
// shows at most 20 rows; the explorer route sets no limit.
const std::array<Route, 2> kActivityRoutes = {{
    {.method = http::verb::get, .path = "/api/wallet-activity/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_wallet_activity(in.context.chains, in.context.chain_path, *mempool_file_of(in.context), in.param,
                                     20);
     }},
    {.method = http::verb::get, .path = "/api/explorer/address/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_explorer_address(in.context.chains, in.context.chain_path, *mempool_file_of(in.context), in.param);
     }},
}};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const Route> activity_routes() { return kActivityRoutes; }

}  // namespace qeln
