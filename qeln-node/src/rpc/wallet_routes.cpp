#include "rpc/wallet_routes.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <optional>

#include "ledger/coin_select.h"
#include "ledger/consensus.h"
#include "ledger/json_writer.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "rpc/activity_routes.h"
#include "rpc/routes.h"
#include "rpc/status_routes.h"

namespace qeln {
namespace {

constexpr double kCoin = 100000000.0;

std::string coins_text(std::uint64_t base_units) { return fixed_eight_decimals(static_cast<double>(base_units) / kCoin); }

std::string address_head(std::string_view address) {
  std::string out = "{\"address\":";
  json::append_string(out, address);
  return out;
}

std::string json_array(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += rows[i];
  }
  out.push_back(']');
  return out;
}

std::size_t owned_count(const UtxoSet& utxos, std::string_view address) {
  std::size_t n = 0;
  for (const auto& [key, utxo] : utxos.entries) n += utxo.output.address == address ? 1 : 0;
  return n;
}

// Coinbase value the next block may not spend yet, and the chain height from
// which the earliest of it may be spent (none when there is none).
struct Immature {
  std::uint64_t value = 0;
  std::optional<std::uint64_t> spendable_at_height;
};

Immature immature_coinbase(const Chain& chain, std::string_view address) {
  Immature out;
  const std::uint64_t next_height = chain.blocks.size();
  for (const auto& [key, utxo] : chain.utxos.entries) {
    if (utxo.output.address != address || is_spendable_at(utxo, next_height)) continue;
    out.value += utxo.output.value;
    // Spendable by the block at block_height + maturity, so once the chain
    // has reached the height before it.
    const std::uint64_t at = utxo.block_height + COINBASE_MATURITY - 1;
    if (!out.spendable_at_height || at < *out.spendable_at_height) out.spendable_at_height = at;
  }
  return out;
}

}  // namespace

std::vector<std::string> collect_utxo_outpoint_rows(const UtxoSet& utxos, std::string_view address) {
  std::vector<std::string> rows;
  for (const auto& [key, utxo] : utxos.entries) {
    if (utxo.output.address != address) continue;
    std::string row = "{\"outpoint\":";
    json::append_string(row, key);
    row += fmt::format(",\"value\":{}}}", utxo.output.value);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> collect_address_utxo_rows(const UtxoSet& utxos, std::string_view address) {
  std::vector<std::string> rows;
  for (const auto& [key, utxo] : utxos.entries) {
    if (utxo.output.address != address) continue;
    std::string row = "{\"txid\":";
    json::append_string(row, utxo.outpoint.txid);
    row += fmt::format(",\"vout\":{},\"value\":{},\"block_height\":{},\"coinbase\":{}}}", utxo.outpoint.vout,
                       utxo.output.value, utxo.block_height, utxo.coinbase ? "true" : "false");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string handle_balance(const std::string& chain_path, std::string_view address) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const std::uint64_t balance = address_balance((*loaded)->utxos, address);
  return address_head(address) +
         fmt::format(",\"balance_satoshi\":{},\"balance_qeln\":{}}}", balance, coins_text(balance));
}

std::string handle_utxos(const std::string& chain_path, std::string_view address) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const std::vector<std::string> rows = collect_utxo_outpoint_rows((*loaded)->utxos, address);
  return address_head(address) + fmt::format(",\"utxo_count\":{},\"utxos\":{}}}", rows.size(), json_array(rows));
}

std::string handle_wallet_summary(const std::string& chain_path, std::string_view address) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const UtxoSet& utxos = (*loaded)->utxos;
  const std::uint64_t balance = address_balance(utxos, address);
  const Immature immature = immature_coinbase(**loaded, address);
  const std::string at = immature.spendable_at_height ? std::to_string(*immature.spendable_at_height) : "null";
  return address_head(address) +
         fmt::format(",\"balance_satoshi\":{},\"balance_qeln\":{},\"utxo_count\":{},\"immature_satoshi\":{},"
                     "\"immature_qeln\":{},\"immature_spendable_at_height\":{}}}",
                     balance, coins_text(balance), owned_count(utxos, address), immature.value,
                     coins_text(immature.value), at);
}

std::string handle_address_summary(const std::string& chain_path, const std::string& mempool_path,
                                   std::string_view address) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  const std::uint64_t balance = address_balance(chain.utxos, address);
  const std::vector<std::string> rows = collect_address_utxo_rows(chain.utxos, address);
  return address_head(address) +
         fmt::format(",\"confirmed_balance_satoshi\":{},\"confirmed_balance_qeln\":{},\"utxo_count\":{},\"utxos\":{},"
                     "\"activity\":{}}}",
                     balance, coins_text(balance), rows.size(), json_array(rows),
                     wallet_activity_json(chain, mempool_path, address, 50));
}

namespace {

RouteReply address_summary_route(RouteInput& in) {
  return handle_address_summary(in.context.chain_path, in.context.mempool_path, in.param);
}

const std::array<Route, 5> kWalletRoutes = {{
    {.method = http::verb::get, .path = "/balance/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply { return handle_balance(in.context.chain_path, in.param); }},
    {.method = http::verb::get, .path = "/utxos/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply { return handle_utxos(in.context.chain_path, in.param); }},
    {.method = http::verb::get, .path = "/address/", .match = RouteMatch::prefix, .handler = address_summary_route},
    {.method = http::verb::get, .path = "/api/address/", .match = RouteMatch::prefix,
     .handler = address_summary_route},
    {.method = http::verb::get, .path = "/api/wallet/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply { return handle_wallet_summary(in.context.chain_path, in.param); }},
}};

}  // namespace

std::span<const Route> wallet_routes() { return kWalletRoutes; }

}  // namespace qeln
