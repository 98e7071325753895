/*
 * Answers GET requests about one address with JSON built from the confirmed chain. A handler first
 * loads the verified chain and turns a load failure into an error body; otherwise it gathers the
 * address's outputs, fills a reply record and serialises it through that record's describe
 * function. The balance and outpoint replies work on the whole UTXO set, while the two summaries
 * take the address's outputs from the chain index. Reply records borrow much of their text through
 * views, so the chain, index and strings behind them must stay alive until serialising ends.
 */
#include "rpc/wallet_routes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ledger/coin_select.h"
#include "ledger/consensus.h"
#include "ledger/json_record.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/shared_mempool.h"
#include "rpc/activity_routes.h"
#include "rpc/replies.h"
#include "rpc/routes.h"
#include "rpc/state_update.h"
#include "rpc/status_routes.h"

namespace qeln {
namespace {

// A double, so the division in coins keeps the fraction instead of truncating to whole coins.
constexpr double kCoin = 100000000.0;

// 150000000 base units become 1.5. A double holds integers exactly only up to 2^53, so each reply
// also carries the amount as an integer.
json::Fixed8 coins(std::uint64_t base_units) { return {static_cast<double>(base_units) / kCoin}; }

// Saturating, as address_balance sums a whole set.
std::uint64_t balance_of(std::span<const Utxo* const> unspent) {
  std::uint64_t total = 0;
  for (const Utxo* utxo : unspent) {
    const std::uint64_t v = utxo->output.value;
    // The room left is compared before adding, so the sum cannot wrap. With total at UINT64_MAX -
    // 5 and v = 10, 10 > 5 pins the total at the maximum, and later outputs leave it there.
    total = v > UINT64_MAX - total ? UINT64_MAX : total + v;
  }
  return total;
}

// Coinbase value the next block may not spend yet, and the chain height from
// which the earliest of it may be spent (none when there is none).
struct Immature {
  std::uint64_t value = 0;
  std::optional<std::uint64_t> spendable_at_height;
};

// Expects the height of the block to be mined next, not the tip's height; passing the tip would
// report outputs as immature for one block too long.
Immature immature_coinbase(std::span<const Utxo* const> unspent, std::uint64_t next_height) {
  Immature out;
  for (const Utxo* utxo : unspent) {
    // What the next block may spend adds to neither the value nor the height.
    if (is_spendable_at(*utxo, next_height)) continue;
    out.value += utxo->output.value;
    // Spendable by the block at block_height + maturity, so once the chain
    // has reached the height before it.
    const std::uint64_t at = utxo->block_height + COINBASE_MATURITY - 1;
    // Keeps the minimum, and the emptiness test comes first so an unset optional is never read. If
    // maturity were 100, outputs from blocks 5 and 9 would give 104 and 108, and 104 is kept.
    if (!out.spendable_at_height || at < *out.spendable_at_height) out.spendable_at_height = at;
  }
  return out;
}

// The reply records, members in reply order.
struct OutpointRow {
  // Borrows the key of the UTXO map entry, so a row has to be serialised while the set is alive.
  std::string_view outpoint;
  std::uint64_t value = 0;
};
constexpr auto describe(json::Tag<OutpointRow>) {
  // The strings are the keys clients parse: renaming a C++ member leaves the reply unchanged, but
  // editing a string changes the reply.
  return json::record<OutpointRow>("OutpointRow", json::field("outpoint", &OutpointRow::outpoint),
                                   json::field("value", &OutpointRow::value));
}

// Shared by address_utxo_row and write_address_utxo_rows, so rows collected as strings and rows
// streamed into the summary have the same shape.
struct AddressUtxoRow {
  std::string_view txid;
  std::uint32_t vout = 0;
  std::uint64_t value = 0;
  std::uint64_t block_height = 0;
  bool coinbase = false;
};
constexpr auto describe(json::Tag<AddressUtxoRow>) {
  using R = AddressUtxoRow;
  return json::record<R>("AddressUtxoRow", json::field("txid", &R::txid), json::field("vout", &R::vout),
                         json::field("value", &R::value), json::field("block_height", &R::block_height),
                         json::field("coinbase", &R::coinbase));
}

std::string address_utxo_row(const Utxo& utxo) {
  return json::to_json(
      AddressUtxoRow{utxo.outpoint.txid, utxo.outpoint.vout, utxo.output.value, utxo.block_height, utxo.coinbase});
}

struct BalanceReply {
  std::string_view address;
  std::uint64_t balance_satoshi = 0;
  json::Fixed8 balance_qeln;
};
constexpr auto describe(json::Tag<BalanceReply>) {
  using R = BalanceReply;
  return json::record<R>("BalanceReply", json::field("address", &R::address),
                         json::field("balance_satoshi", &R::balance_satoshi),
                         json::field("balance_qeln", &R::balance_qeln));
}

struct UtxosReply {
  std::string_view address;
  std::uint64_t utxo_count = 0;
  // Rows that are already JSON text, inserted as they are rather than quoted as strings.
  std::vector<json::RawJson> utxos;
};
constexpr auto describe(json::Tag<UtxosReply>) {
  using R = UtxosReply;
  return json::record<R>("UtxosReply", json::field("address", &R::address), json::field("utxo_count", &R::utxo_count),
                         json::field("utxos", &R::utxos));
}

// The immature amount is contained in the balance, not added to it: a balance of 700 with 500
// immature leaves 200 that the next block may spend.
struct WalletSummaryReply {
  std::string_view address;
  std::uint64_t balance_satoshi = 0;
  json::Fixed8 balance_qeln;
  std::uint64_t utxo_count = 0;
  std::uint64_t immature_satoshi = 0;
  json::Fixed8 immature_qeln;
  std::optional<std::uint64_t> immature_spendable_at_height;
};
constexpr auto describe(json::Tag<WalletSummaryReply>) {
  using R = WalletSummaryReply;
  return json::record<R>("WalletSummaryReply", json::field("address", &R::address),
                         json::field("balance_satoshi", &R::balance_satoshi),
                         json::field("balance_qeln", &R::balance_qeln), json::field("utxo_count", &R::utxo_count),
                         json::field("immature_satoshi", &R::immature_satoshi),
                         json::field("immature_qeln", &R::immature_qeln),
                         json::field("immature_spendable_at_height", &R::immature_spendable_at_height));
}

// The address's unspent entries, written row by row into the reply.
void write_address_utxo_rows(json::Writer& w, std::span<const Utxo* const> unspent) {
  // Opened and closed even when there are no rows, so an address without outputs gets an empty
  // array.
  w.begin_array();
  for (const Utxo* utxo : unspent) {
    json::write(w, AddressUtxoRow{utxo->outpoint.txid, utxo->outpoint.vout, utxo->output.value, utxo->block_height,
                                  utxo->coinbase});
  }
  w.end_array();
}

struct AddressSummaryReply {
  std::string_view address;
  std::uint64_t confirmed_balance_satoshi = 0;
  json::Fixed8 confirmed_balance_qeln;
  std::uint64_t utxo_count = 0;
  // Does not own the pointers; the source they come from must outlive the write.
  std::span<const Utxo* const> utxos;
  json::RawJson activity;
};
constexpr auto describe(json::Tag<AddressSummaryReply>) {
  using R = AddressSummaryReply;
  // The utxos member needs a custom writer because it streams from borrowed pointers. Its reader
  // half just returns false, so this record is for output only.
  return json::record<R>("AddressSummaryReply", json::field("address", &R::address),
                         json::field("confirmed_balance_satoshi", &R::confirmed_balance_satoshi),
                         json::field("confirmed_balance_qeln", &R::confirmed_balance_qeln),
                         json::field("utxo_count", &R::utxo_count),
                         json::custom_field(
                             "utxos", [](json::Reader&, R&) { return false; },
                             [](json::Writer& w, const R& r) { write_address_utxo_rows(w, r.utxos); }),
                         json::field("activity", &R::activity));
}

// Room for the whole summary, so it is written without being moved (pages
// reserved past its end are never touched).
std::size_t address_summary_bound(std::span<const Utxo* const> unspent, std::string_view address,
                                  std::string_view activity) {
  // The worst case for one byte of a JSON string: a 10-byte address is allowed 60 characters.
  constexpr std::size_t kEscapedByte = 6;  // "\u00xx"
  // A row with an empty id and the widest numbers, and its comma.
  static const std::size_t row_bound =
      json::to_json(AddressUtxoRow{std::string_view(), UINT32_MAX, UINT64_MAX, UINT64_MAX, false}).size() + 1;
  // The 256 covers keys, punctuation and numbers outside the rows. The activity counts at its
  // plain size because it is inserted without escaping.
  std::size_t bound = 256 + kEscapedByte * address.size() + activity.size();
  // row_bound was measured with an empty id, so each row adds its own: a 64-byte txid adds 384.
  // The measured row uses false because it is one character longer than true.
  for (const Utxo* utxo : unspent) bound += row_bound + kEscapedByte * utxo->outpoint.txid.size();
  return bound;
}

}  // namespace

// Visits every entry of the set, so the cost follows the size of the whole set, not the address's
// share. Rows come out in the map's iteration order.
std::vector<std::string> collect_utxo_outpoint_rows(const UtxoSet& utxos, std::string_view address) {
  std::vector<std::string> rows;
  for (const auto& [key, utxo] : utxos.entries) {
    if (utxo.output.address != address) continue;
    rows.push_back(json::to_json(OutpointRow{key, utxo.output.value}));
  }
  return rows;
}

std::vector<std::string> collect_address_utxo_rows(const UtxoSet& utxos, std::string_view address) {
  std::vector<std::string> rows;
  for (const auto& [key, utxo] : utxos.entries) {
    // Takes the txid and vout from the entry's own outpoint rather than from the map key.
    if (utxo.output.address == address) rows.push_back(address_utxo_row(utxo));
  }
  return rows;
}

std::string handle_balance(const VerifiedChains& chains, const std::string& chain_path, std::string_view address) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const std::uint64_t balance = address_balance((*loaded)->utxos, address);
  return json::to_json(BalanceReply{address, balance, coins(balance)});
}

std::string handle_utxos(const VerifiedChains& chains, const std::string& chain_path, std::string_view address) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const std::vector<std::string> rows = collect_utxo_outpoint_rows((*loaded)->utxos, address);
  // The count is taken from the collected rows, so it matches the array; an address with no
  // entries gets 0 and an empty list, not an error.
  return json::to_json(UtxosReply{address, rows.size(), raw_json_rows(rows)});
}

std::string handle_wallet_summary(const VerifiedChains& chains, const std::string& chain_path,
                                  std::string_view address) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  // The index goes when the cache lets this chain go: held for the reply.
  const IndexedChain index = chain_index_of(chains, *loaded);
  // This one lookup feeds the balance, the count and the immature part, so the three figures agree
  // with each other.
  const auto unspent = index->unspent(address);
  const std::uint64_t balance = balance_of(unspent);
  // Heights start at 0, so the number of blocks is the next block's height: 100 blocks end at
  // height 99 and the next is 100.
  const Immature immature = immature_coinbase(unspent, index->chain().blocks.size());
  return json::to_json(WalletSummaryReply{address, balance, coins(balance), unspent.size(), immature.value,
                                          coins(immature.value), immature.spendable_at_height});
}

std::string address_summary_json(const AddressSource& source, MempoolFile& mempool, std::string_view address) {
  const std::uint64_t balance = balance_of(source.unspent);
  // Built before the reserve below because its length is part of the bound. The mempool is used
  // here only; the balance and outputs come from the source alone.
  const std::string activity = wallet_activity_json(source, mempool, address, 50);
  std::string out;
  out.reserve(address_summary_bound(source.unspent, address, activity));
  // The record is a temporary holding views, consumed within this statement while source, address
  // and activity are still alive.
  json::append(out, AddressSummaryReply{address, balance, coins(balance), source.unspent.size(), source.unspent,
                                        json::RawJson{activity}});
  return out;
}

std::string handle_address_summary(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                   std::string_view address) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  // The temporary source lives until the end of this full expression, so its outputs can be read
  // throughout the call.
  return address_summary_json(indexed_source(chain_index_of(chains, *loaded), address), mempool, address);
}

std::string handle_address_summary(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& mempool_path, std::string_view address) {
  // The owner made here lasts until the inner call returns, which is enough because the reply is a
  // string with its own storage.
  return handle_address_summary(chains, chain_path, *p2p::make_mempool_file(mempool_path), address);
}

namespace {

// Serves both /address/ and /api/address/, so the two paths give the same reply. It uses the
// mempool owner from the route context instead of loading one from a path.
RouteReply address_summary_route(RouteInput& in) {
  return handle_address_summary(in.context.chains, in.context.chain_path, *mempool_file_of(in.context), in.param);
}

// None of these prefixes begins another, so their order does not affect matching. The size is part
// of the type: an extra row without raising it fails to compile, while a size too large leaves an
// empty route at the end.
const std::array<Route, 5> kWalletRoutes = {{
    {.method = http::verb::get, .path = "/balance/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_balance(in.context.chains, in.context.chain_path, in.param);
     }},
    {.method = http::verb::get, .path = "/utxos/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_utxos(in.context.chains, in.context.chain_path, in.param);
     }},
    {.method = http::verb::get, .path = "/address/", .match = RouteMatch::prefix, .handler = address_summary_route},
    {.method = http::verb::get, .path = "/api/address/", .match = RouteMatch::prefix,
     .handler = address_summary_route},
    {.method = http::verb::get, .path = "/api/wallet/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_wallet_summary(in.context.chains, in.context.chain_path, in.param);
     }},
}};

}  // namespace

// The span points into a table with static storage, so callers may keep it without copying the
// routes.
std::span<const Route> wallet_routes() { return kWalletRoutes; }

}  // namespace qeln
