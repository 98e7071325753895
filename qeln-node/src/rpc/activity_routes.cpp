#include "rpc/activity_routes.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <vector>

#include "ledger/block.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "rpc/replies.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"
#include "rpc/status_routes.h"

namespace qeln {
namespace {

constexpr double kCoin = 100000000.0;
constexpr std::string_view kConfirmed = "Confirmed";
constexpr std::string_view kPending = "Pending";

double coins(std::uint64_t base_units) { return static_cast<double>(base_units) / kCoin; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view explorer_kind(const Transaction& tx, std::uint64_t spent, bool confirmed) {
  if (confirmed && is_explorer_coinbase(tx)) return "Mined";
  return spent > 0 ? "Send" : "Received";
}

// The records of the wallet-activity reply, members in reply order.
struct ActivityRowReply {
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
  std::uint64_t pending_locked_satoshi = 0;
  json::Fixed8 pending_locked_qeln;
  std::uint64_t activity_count = 0;
  std::vector<json::RawJson> activities;
};
constexpr auto describe(json::Tag<ActivityReply>) {
  using R = ActivityReply;
  return json::record<R>("ActivityReply", json::field("address", &R::address),
                         json::field("pending_locked_satoshi", &R::pending_locked_satoshi),
                         json::field("pending_locked_qeln", &R::pending_locked_qeln),
                         json::field("activity_count", &R::activity_count), json::field("activities", &R::activities));
}

json::Value explorer_row(const Transaction& tx, std::string txid, std::uint64_t received, std::uint64_t spent,
                         const OutputIndex& index, const Block* block, std::size_t block_count) {
  json::Value row = json::Value::object();
  if (block != nullptr) {
    row["block_hash"] = block_hash_hex(block->header);
    row["block_height"] = block->header.height;
    row["confirmations"] = confirmation_count(block_count, block->header.height);
    row["timestamp"] = block->header.timestamp;
  } else {
    row["block_hash"] = nullptr;
    row["block_height"] = nullptr;
    row["confirmations"] = 0;
    row["timestamp"] = nullptr;
  }
  row["fee_satoshi"] = is_explorer_coinbase(tx) ? std::uint64_t{0} : fee_from_index(tx, index);
  row["kind"] = explorer_kind(tx, spent, block != nullptr);
  row["received_qeln"] = coins(received);
  row["received_satoshi"] = received;
  row["sent_qeln"] = coins(spent);
  row["sent_satoshi"] = spent;
  row["status"] = block != nullptr ? kConfirmed : kPending;
  row["txid"] = std::move(txid);
  return row;
}

std::string explorer_chain_error(std::string_view message) {
  json::Value v = json::Value::object();
  v["details"] = message;
  v["error"] = "chain load failed";
  return json::to_json(v);
}

}  // namespace

std::uint64_t received_by(const Transaction& tx, std::string_view address) {
  std::uint64_t sum = 0;
  for (const TxOutput& out : tx.outputs) {
    if (out.address == address) sum += out.value;
  }
  return sum;
}

std::uint64_t spent_by(const Transaction& tx, std::string_view address, const OutputIndex& index) {
  if (is_explorer_coinbase(tx)) return 0;
  std::uint64_t sum = 0;
  std::string key;
  for (const TxInput& in : tx.inputs) {
    key.assign(in.prev_txid);
    key.push_back(':');
    key += fmt::format("{}", in.prev_vout);
    const auto it = index.find(key);
    if (it != index.end() && it->second.address == address) sum += it->second.value;
  }
  return sum;
}

std::optional<WalletActivityRow> wallet_activity_entry(const Transaction& tx, std::string_view address,
                                                       const OutputIndex& index, std::string_view status,
                                                       std::optional<std::uint64_t> block_height) {
  const std::uint64_t received = received_by(tx, address);
  WalletActivityRow row;
  row.status = status;
  row.block_height = block_height;
  if (is_explorer_coinbase(tx) || tx.inputs.empty()) {
    if (received == 0) return std::nullopt;
    row.kind = is_explorer_coinbase(tx) ? "Mined" : "Received";
    row.amount_satoshi = received;
  } else {
    const std::uint64_t spent = spent_by(tx, address, index);
    if (spent == 0 && received == 0) return std::nullopt;
    if (spent > 0) {
      const std::uint64_t total = total_output_value(tx);
      const std::uint64_t base = total > received ? total : spent;
      row.kind = "Send";
      row.amount_satoshi = base >= received ? base - received : 0;
      row.locked_satoshi = status == kPending ? spent : 0;
    } else {
      row.kind = "Received";
      row.amount_satoshi = received;
    }
  }
  row.txid = compute_txid_hex(tx);
  return row;
}

std::string serialize_wallet_activity_row(const WalletActivityRow& row) {
  return json::to_json(ActivityRowReply{row.txid, row.kind, row.status, row.amount_satoshi, coins(row.amount_satoshi),
                                        row.locked_satoshi, coins(row.locked_satoshi), row.block_height});
}

std::string wallet_activity_json(const Chain& chain, const std::string& mempool_path, std::string_view address,
                                 std::size_t limit) {
  const OutputIndex index = build_output_index(chain);

  std::vector<WalletActivityRow> pending;
  if (const auto pool = load_mempool(mempool_path)) {
    for (const auto& [key, tx] : pool->transactions) {
      if (auto row = wallet_activity_entry(tx, address, index, kPending, std::nullopt)) {
        pending.push_back(std::move(*row));
      }
    }
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const WalletActivityRow& a, const WalletActivityRow& b) { return a.txid < b.txid; });
  std::uint64_t locked = 0;
  for (const WalletActivityRow& row : pending) {
    if (row.kind == "Send") locked = saturating_add(locked, row.locked_satoshi);
  }

  std::vector<std::string> rows;
  for (const WalletActivityRow& row : pending) {
    if (rows.size() == limit) break;
    rows.push_back(serialize_wallet_activity_row(row));
  }
  for (auto block = chain.blocks.rbegin(); block != chain.blocks.rend() && rows.size() < limit; ++block) {
    const auto& txs = block->transactions;
    for (auto tx = txs.rbegin(); tx != txs.rend() && rows.size() < limit; ++tx) {
      if (auto row = wallet_activity_entry(*tx, address, index, kConfirmed, block->header.height)) {
        rows.push_back(serialize_wallet_activity_row(*row));
      }
    }
  }

  return json::to_json(ActivityReply{address, locked, {coins(locked)}, rows.size(), raw_json_rows(rows)});
}

std::string activity_chain_error(std::string_view message) {
  return error_details_body("chain load failed", message);
}

std::string handle_wallet_activity(const std::string& chain_path, const std::string& mempool_path,
                                   std::string_view address, std::size_t limit) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return activity_chain_error(loaded.error().message);
  return wallet_activity_json(**loaded, mempool_path, address, limit);
}

std::string handle_explorer_address(const std::string& chain_path, const std::string& mempool_path,
                                    std::string_view address) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return explorer_chain_error(loaded.error().message);
  const Chain& chain = **loaded;
  const OutputIndex index = build_output_index(chain);

  std::uint64_t balance = 0;
  std::uint64_t owned = 0;
  for (const auto& [key, utxo] : chain.utxos.entries) {
    if (utxo.output.address != address) continue;
    balance = saturating_add(balance, utxo.output.value);
    ++owned;
  }

  json::Value::Array confirmed;
  std::set<std::string, std::less<>> seen;
  std::uint64_t received_total = 0;
  std::uint64_t sent_total = 0;
  std::optional<std::uint64_t> last_activity;
  for (auto block = chain.blocks.rbegin(); block != chain.blocks.rend(); ++block) {
    for (auto tx = block->transactions.rbegin(); tx != block->transactions.rend(); ++tx) {
      const std::uint64_t received = received_by(*tx, address);
      const std::uint64_t spent = tx->inputs.empty() ? 0 : spent_by(*tx, address, index);
      received_total = saturating_add(received_total, received);
      sent_total = saturating_add(sent_total, spent);
      if (received == 0 && spent == 0) continue;
      std::string txid = compute_txid_hex(*tx);
      seen.insert(txid);
      last_activity = std::max(last_activity.value_or(0), block->header.timestamp);
      confirmed.push_back(explorer_row(*tx, std::move(txid), received, spent, index, &*block, chain.blocks.size()));
    }
  }

  json::Value::Array rows;
  std::uint64_t pending_received = 0;
  std::uint64_t pending_sent = 0;
  if (const auto pool = load_mempool(mempool_path)) {
    // Key order, so the pending rows come out the same on every request.
    std::vector<const std::pair<const std::string, Transaction>*> entries;
    for (const auto& entry : pool->transactions) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : entries) {
      const Transaction& tx = entry->second;
      const std::uint64_t received = received_by(tx, address);
      const std::uint64_t spent = spent_by(tx, address, index);
      pending_received = saturating_add(pending_received, received);
      pending_sent = saturating_add(pending_sent, spent);
      if (received == 0 && spent == 0) continue;
      seen.insert(entry->first);
      rows.push_back(explorer_row(tx, entry->first, received, spent, index, nullptr, chain.blocks.size()));
    }
  }
  for (json::Value& row : confirmed) rows.push_back(std::move(row));

  json::Value v = json::Value::object();
  v["address"] = address;
  v["balance_qeln"] = coins(balance);
  v["balance_satoshi"] = balance;
  v["last_activity_timestamp"] = last_activity ? json::Value(*last_activity) : json::Value(nullptr);
  v["pending_received_qeln"] = coins(pending_received);
  v["pending_received_satoshi"] = pending_received;
  v["pending_sent_qeln"] = coins(pending_sent);
  v["pending_sent_satoshi"] = pending_sent;
  v["received_qeln"] = coins(received_total);
  v["received_satoshi"] = received_total;
  v["sent_qeln"] = coins(sent_total);
  v["sent_satoshi"] = sent_total;
  v["transaction_count"] = seen.size();
  v["transactions"] = json::Value(std::move(rows));
  v["type"] = "address";
  v["utxo_count"] = owned;
  return json::to_json(v);
}

namespace {

const std::array<Route, 2> kActivityRoutes = {{
    {.method = http::verb::get, .path = "/api/wallet-activity/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_wallet_activity(in.context.chain_path, in.context.mempool_path, in.param, 20);
     }},
    {.method = http::verb::get, .path = "/api/explorer/address/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_explorer_address(in.context.chain_path, in.context.mempool_path, in.param);
     }},
}};

}  // namespace

std::span<const Route> activity_routes() { return kActivityRoutes; }

}  // namespace qeln
