#include "rpc/status_routes.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "ledger/block.h"
#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/verified_chain.h"
#include "p2p/known_peers.h"
#include "rpc/replies.h"
#include "rpc/routes.h"

namespace qeln {
namespace {

constexpr std::uint64_t kMaxSupply = 10000000000000000ULL;
constexpr double kCoin = 100000000.0;

std::string join_rows(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out += rows[i];
  }
  out.push_back(']');
  return out;
}

std::uint64_t tip_height(const Chain& chain) { return chain.blocks.empty() ? 0 : chain.blocks.size() - 1; }

using StatusFiles = std::array<std::string, 3>;  // chain, known peers, mempool
using StatusStamps = std::array<FileStamp, 3>;

std::optional<StatusStamps> stamps_of(const StatusFiles& files) {
  StatusStamps out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto stamp = file_stamp(files[i]);
    if (!stamp) return std::nullopt;
    out[i] = *stamp;
  }
  return out;
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last status reply and the files as they were when it was made.
struct RememberedStatus {
  StatusFiles files;
  StatusStamps stamps;
  std::int64_t read_at_ns = 0;
  std::string reply;
};

std::mutex g_status_mutex;
std::optional<RememberedStatus> g_status;

// Covers the coarse clocks file systems stamp times with: a file changed
// within it of the read may be changed again with the same stamp (a freed
// inode reused, the same size).
constexpr std::int64_t kSettledNs = 1'000'000'000;

}  // namespace

std::optional<std::string> remembered_status(const std::string& chain_path, const std::string& known_peers_path,
                                             const std::string& mempool_path) {
  const StatusFiles files{chain_path, known_peers_path, mempool_path};
  const auto now = stamps_of(files);
  if (!now) return std::nullopt;
  std::lock_guard lock(g_status_mutex);
  if (!g_status || g_status->files != files || g_status->stamps != *now) return std::nullopt;
  for (const FileStamp& s : *now) {
    if (s.exists && s.modified_ns + kSettledNs >= g_status->read_at_ns) return std::nullopt;
  }
  return g_status->reply;
}

std::string handle_status_remembered(const std::string& chain_path, const std::string& known_peers_path,
                                     const std::string& mempool_path) {
  const StatusFiles files{chain_path, known_peers_path, mempool_path};
  const std::int64_t read_at = wall_clock_ns();
  // Taken before the reads: a file changed meanwhile no longer matches.
  const auto before = stamps_of(files);
  std::string reply = handle_status(chain_path, known_peers_path, mempool_path);
  if (before) {
    std::lock_guard lock(g_status_mutex);
    g_status = RememberedStatus{files, *before, read_at, reply};
  }
  return reply;
}

std::string chain_load_failed_body(std::string_view message) {
  return error_body(fmt::format("chain load failed: {}", message));
}

std::string fixed_eight_decimals(double value) { return fmt::format("{:.8f}", value); }

std::string block_summary_json(const Block& block) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("height");
  w.unsigned_integer(block.header.height);
  w.key("hash");
  w.string(block_hash_hex(block.header));
  w.key("tx_count");
  w.unsigned_integer(block.transactions.size());
  w.key("difficulty");
  w.unsigned_integer(block.header.difficulty);
  w.key("timestamp");
  w.unsigned_integer(block.header.timestamp);
  w.end_object();
  return out;
}

std::vector<std::string> collect_block_summaries(std::span<const Block> blocks, std::size_t count) {
  std::vector<std::string> rows;
  for (auto it = blocks.rbegin(); it != blocks.rend() && rows.size() < count; ++it) {
    rows.push_back(block_summary_json(*it));
  }
  return rows;
}

std::vector<std::string> collect_pending_tx_rows(const Mempool& pool) {
  std::vector<std::string> rows;
  rows.reserve(pool.transactions.size());
  for (const auto& [txid, tx] : pool.transactions) {
    const std::uint64_t amount = tx.outputs.empty() ? 0 : tx.outputs.front().value;
    std::string row = "{\n  \"txid\":";
    json::append_string(row, txid);
    row += fmt::format(",\n  \"amount_satoshi\":{},\n  \"amount_qeln\":{},\n  \"status\":\"Pending\"\n}}", amount,
                       fixed_eight_decimals(static_cast<double>(amount) / kCoin));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string handle_status(const std::string& chain_path, const std::string& known_peers_path,
                          const std::string& mempool_path) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  const auto peers = p2p::load_known_peers(known_peers_path);
  const auto pool = load_mempool(mempool_path);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("height");
  w.unsigned_integer(tip_height(chain));
  w.key("tip_hash");
  w.string(chain.blocks.empty() ? std::string() : block_hash_hex(chain.blocks.back().header));
  w.key("cumulative_work");
  w.u128_integer(chain.cumulative_work);
  w.key("circulating_supply");
  w.unsigned_integer(chain.circulating_supply);
  w.key("utxo_count");
  w.unsigned_integer(chain.utxos.entries.size());
  w.key("peer_count");
  w.unsigned_integer(peers ? peers->size() : 0);
  w.key("mempool_size");
  w.unsigned_integer(pool ? pool->transactions.size() : 0);
  w.end_object();
  return out;
}

std::string handle_height(const std::string& chain_path) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  return fmt::format("{{\"height\":{}}}", tip_height(chain));
}

std::string handle_supply(const std::string& chain_path) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  const double percent = static_cast<double>(chain.circulating_supply) / 1e16 * 100.0;
  return fmt::format("{{\"circulating_supply\":{},\"max_supply\":{},\"supply_percent\":{}}}",
                     chain.circulating_supply, kMaxSupply, fixed_eight_decimals(percent));
}

std::string handle_peers(const std::string& known_peers_path) {
  const auto peers = p2p::load_known_peers(known_peers_path);
  if (!peers) return "{\"peer_count\":0,\"peers\":[]}";
  return fmt::format("{{\"peer_count\":{},\"peers\":{}}}", peers->size(), json::to_json(*peers));
}

std::string handle_mempool_size(const std::string& mempool_path) {
  const auto pool = load_mempool(mempool_path);
  return fmt::format("{{\"mempool_size\":{}}}", pool ? pool->transactions.size() : 0);
}

std::string handle_mempool_txs(const std::string& mempool_path) {
  const auto pool = load_mempool(mempool_path);
  if (!pool) return "{\"mempool_size\":0,\"transactions\":[]}";
  return fmt::format("{{\"mempool_size\":{},\"transactions\":{}}}", pool->transactions.size(),
                     join_rows(collect_pending_tx_rows(*pool)));
}

std::string handle_mempool_tx(const std::string& mempool_path, std::string_view txid) {
  const auto not_found = [&](std::string_view error) {
    std::string out = "{\"error\":";
    json::append_string(out, error);
    out += ",\"txid\":";
    json::append_string(out, txid);
    out.push_back('}');
    return out;
  };
  const auto pool = load_mempool(mempool_path);
  if (!pool) return not_found("mempool not found");
  const auto it = pool->transactions.find(std::string(txid));
  if (it == pool->transactions.end()) return not_found("mempool tx not found");
  const Transaction& tx = it->second;
  std::uint64_t total = 0;
  for (const TxOutput& out : tx.outputs) total += out.value;
  std::string out = "{\"txid\":";
  json::append_string(out, txid);
  out += fmt::format(",\"inputs\":{},\"outputs\":{},\"total_output\":{}}}", tx.inputs.size(), tx.outputs.size(),
                     total);
  return out;
}

std::string handle_recent_blocks(const std::string& chain_path, std::size_t count) {
  const auto loaded = load_verified_chain(chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  std::vector<std::string> rows = collect_block_summaries(chain.blocks, count);
  std::reverse(rows.begin(), rows.end());
  return fmt::format("{{\"blocks\":{}}}", join_rows(rows));
}

namespace {

RouteReply status_route(RouteInput& in) {
  return handle_status_remembered(in.context.chain_path, in.context.known_peers_path, in.context.mempool_path);
}

// The dashboard polls the status and the desktop probes it: while none of
// its three files changed, the last reply is still the answer.
std::optional<RouteReply> status_inline(RouteInput& in) {
  auto reply = remembered_status(in.context.chain_path, in.context.known_peers_path, in.context.mempool_path);
  if (!reply) return std::nullopt;
  return RouteReply(std::move(*reply));
}

const std::array<Route, 10> kStatusRoutes = {{
    {.method = http::verb::get, .path = "/status", .match = RouteMatch::exact, .handler = status_route,
     .inline_reply = status_inline},
    {.method = http::verb::get, .path = "/api/status", .match = RouteMatch::exact, .handler = status_route,
     .inline_reply = status_inline},
    {.method = http::verb::get, .path = "/height", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_height(in.context.chain_path); }},
    {.method = http::verb::get, .path = "/supply", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_supply(in.context.chain_path); }},
    {.method = http::verb::get, .path = "/peers", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_peers(in.context.known_peers_path); }},
    {.method = http::verb::get, .path = "/mempool", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_size(in.context.mempool_path); }},
    {.method = http::verb::get, .path = "/mempool/txs", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_txs(in.context.mempool_path); }},
    {.method = http::verb::get, .path = "/api/mempool", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_txs(in.context.mempool_path); }},
    {.method = http::verb::get, .path = "/mempool/tx/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_tx(in.context.mempool_path, in.param); }},
    {.method = http::verb::get, .path = "/api/blocks", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_recent_blocks(in.context.chain_path, 10); }},
}};

}  // namespace

std::span<const Route> status_routes() { return kStatusRoutes; }

}  // namespace qeln
