#include "rpc/status_routes.h"

#include <fmt/core.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "ledger/block.h"
#include "ledger/clock.h"
#include "ledger/file_watch.h"
#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/verified_chain.h"
#include "p2p/known_peers.h"
#include "p2p/shared_mempool.h"
#include "rpc/replies.h"
#include "rpc/routes.h"
#include "rpc/state_update.h"

namespace qeln {
namespace {

constexpr std::uint64_t kMaxSupply = 10000000000000000ULL;
constexpr double kCoin = 100000000.0;

std::uint64_t tip_height(const Chain& chain) { return chain.blocks.empty() ? 0 : chain.blocks.size() - 1; }

// The reply records, members in reply order.
struct BlockSummaryRow {
  std::uint64_t height = 0;
  std::string hash;
  std::uint64_t tx_count = 0;
  std::uint32_t difficulty = 0;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<BlockSummaryRow>) {
  using R = BlockSummaryRow;
  return json::record<R>("BlockSummaryRow", json::field("height", &R::height), json::field("hash", &R::hash),
                         json::field("tx_count", &R::tx_count), json::field("difficulty", &R::difficulty),
                         json::field("timestamp", &R::timestamp));
}

struct PendingTxRow {
  std::string_view txid;
  std::uint64_t amount_satoshi = 0;
  json::Fixed8 amount_qeln;
  std::string_view status = "Pending";
};
constexpr auto describe(json::Tag<PendingTxRow>) {
  using R = PendingTxRow;
  return json::record<R>("PendingTxRow", json::field("txid", &R::txid),
                         json::field("amount_satoshi", &R::amount_satoshi), json::field("amount_qeln", &R::amount_qeln),
                         json::field("status", &R::status));
}

struct StatusReply {
  std::uint64_t height = 0;
  std::string tip_hash;
  u128 cumulative_work = 0;
  std::uint64_t circulating_supply = 0;
  std::uint64_t utxo_count = 0;
  std::uint64_t peer_count = 0;
  std::uint64_t mempool_size = 0;
};
constexpr auto describe(json::Tag<StatusReply>) {
  using R = StatusReply;
  return json::record<R>("StatusReply", json::field("height", &R::height), json::field("tip_hash", &R::tip_hash),
                         json::field("cumulative_work", &R::cumulative_work),
                         json::field("circulating_supply", &R::circulating_supply),
                         json::field("utxo_count", &R::utxo_count), json::field("peer_count", &R::peer_count),
                         json::field("mempool_size", &R::mempool_size));
}

struct HeightReply {
  std::uint64_t height = 0;
};
constexpr auto describe(json::Tag<HeightReply>) {
  return json::record<HeightReply>("HeightReply", json::field("height", &HeightReply::height));
}

struct SupplyReply {
  std::uint64_t circulating_supply = 0;
  std::uint64_t max_supply = kMaxSupply;
  json::Fixed8 supply_percent;
};
constexpr auto describe(json::Tag<SupplyReply>) {
  using R = SupplyReply;
  return json::record<R>("SupplyReply", json::field("circulating_supply", &R::circulating_supply),
                         json::field("max_supply", &R::max_supply), json::field("supply_percent", &R::supply_percent));
}

struct PeersReply {
  std::uint64_t peer_count = 0;
  std::vector<std::string> peers;
};
constexpr auto describe(json::Tag<PeersReply>) {
  return json::record<PeersReply>("PeersReply", json::field("peer_count", &PeersReply::peer_count),
                                  json::field("peers", &PeersReply::peers));
}

struct MempoolSizeReply {
  std::uint64_t mempool_size = 0;
};
constexpr auto describe(json::Tag<MempoolSizeReply>) {
  return json::record<MempoolSizeReply>("MempoolSizeReply",
                                        json::field("mempool_size", &MempoolSizeReply::mempool_size));
}

// The rows are texts of their own form (several lines each).
struct MempoolTxsReply {
  std::uint64_t mempool_size = 0;
  std::vector<json::RawJson> transactions;
};
constexpr auto describe(json::Tag<MempoolTxsReply>) {
  using R = MempoolTxsReply;
  return json::record<R>("MempoolTxsReply", json::field("mempool_size", &R::mempool_size),
                         json::field("transactions", &R::transactions));
}

struct MempoolTxNotFound {
  std::string_view error;
  std::string_view txid;
};
constexpr auto describe(json::Tag<MempoolTxNotFound>) {
  using R = MempoolTxNotFound;
  return json::record<R>("MempoolTxNotFound", json::field("error", &R::error), json::field("txid", &R::txid));
}

struct MempoolTxReply {
  std::string_view txid;
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  std::uint64_t total_output = 0;
};
constexpr auto describe(json::Tag<MempoolTxReply>) {
  using R = MempoolTxReply;
  return json::record<R>("MempoolTxReply", json::field("txid", &R::txid), json::field("inputs", &R::inputs),
                         json::field("outputs", &R::outputs), json::field("total_output", &R::total_output));
}

struct RecentBlocksReply {
  std::vector<json::RawJson> blocks;
};
constexpr auto describe(json::Tag<RecentBlocksReply>) {
  return json::record<RecentBlocksReply>("RecentBlocksReply", json::field("blocks", &RecentBlocksReply::blocks));
}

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

// The last status reply and the files as they were when it was made. Its
// mempool count also ends by the clock, when the oldest entry it counted
// expires (a file left alone still loads without it). Never changed once
// remembered: threads share it by pointer.
struct RememberedStatus {
  StatusFiles files;
  StatusStamps stamps;
  std::int64_t read_at_ns = 0;
  std::optional<std::uint64_t> oldest_first_seen;  // none: nothing pooled
  std::string reply;
};

struct StatusAnswer {
  std::string reply;
  std::optional<std::uint64_t> oldest_first_seen;
};

// Whether an entry first seen at `first_seen` has expired by now, as a
// load of the mempool file would find.
bool expired_by_now(std::uint64_t first_seen) { return mempool_entry_expired(first_seen, unix_now()); }

StatusAnswer status_answer(const VerifiedChains& chains, const std::string& chain_path,
                           const std::string& known_peers_path, MempoolFile& mempool) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return {chain_load_failed_body(loaded.error().message), std::nullopt};
  const Chain& chain = **loaded;
  const auto peers = p2p::load_known_peers(known_peers_path);
  const auto read = mempool.read();
  const Mempool* pool = read ? read->get() : nullptr;
  std::string reply = json::to_json(StatusReply{
      .height = tip_height(chain),
      .tip_hash = chain.blocks.empty() ? std::string() : block_hash_hex(chain.blocks.back().header),
      .cumulative_work = chain.cumulative_work,
      .circulating_supply = chain.circulating_supply,
      .utxo_count = chain.utxos.entries.size(),
      .peer_count = peers ? peers->size() : 0,
      .mempool_size = pool != nullptr ? pool->transactions.size() : 0,
  });
  return {std::move(reply), pool != nullptr ? oldest_first_seen(*pool) : std::nullopt};
}

// Guards g_status; taken when a reply is remembered, and by each thread
// once after that, never per request.
std::mutex g_status_mutex;
std::shared_ptr<const RememberedStatus> g_status;
// Counts the replies remembered; moves under the mutex.
std::atomic<std::uint64_t> g_status_generation{0};

// Covers the coarse clocks file systems stamp times with: a file changed
// within it of the read may be changed again with the same stamp (a freed
// inode reused, the same size).
constexpr std::int64_t kSettledNs = 1'000'000'000;

bool stamps_still_hold(const RememberedStatus& status) {
  const auto now = stamps_of(status.files);
  if (!now || *now != status.stamps) return false;
  for (const FileStamp& s : *now) {
    if (s.exists && s.modified_ns + kSettledNs >= status.read_at_ns) return false;
  }
  return true;
}

// What one thread knows of the remembered reply: its own reference to it,
// whether it found the stamps unchanged, and its watch on the files since.
// Per thread, so the I/O threads share nothing they write per request.
struct StatusView {
  std::uint64_t generation = 0;
  std::shared_ptr<const RememberedStatus> status;
  bool current = false;     // stamps held, and the watch has been quiet since
  bool arm_failed = false;  // tried for this reply; stat is the check until the next
  std::int64_t checked_at_ns = 0;  // when the stamps last held (steady clock)
  FileWatch watch;
  StatusFiles watched;  // what `watch` is armed for
};

// How long a quiet watch is trusted before the stamps are looked at again
// (under a second, whatever the coarse clock's tick): a file system may send
// no change events (NFS, CIFS or FUSE written from another host).
constexpr std::int64_t kRecheckNs = 900'000'000;

// A coarse steady clock: one read of the vDSO page, no system call.
std::int64_t steady_coarse_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return ns_of(t);
}

StatusView& thread_status_view() {
  thread_local StatusView view;
  return view;
}

// The watch armed afresh for `files`, once per remembered reply: after a
// failed arm, stat alone is the check until the next reply.
void rearm_watch(StatusView& view, const StatusFiles& files) {
  view.watched = {};
  if (view.arm_failed) return;
  if (view.watch.arm(files)) {
    view.watched = files;
  } else {
    view.arm_failed = true;
  }
}

}  // namespace

std::optional<std::string> remembered_status(const std::string& chain_path, const std::string& known_peers_path,
                                             const std::string& mempool_path) {
  StatusView& view = thread_status_view();
  if (g_status_generation.load(std::memory_order_acquire) != view.generation) {
    std::lock_guard lock(g_status_mutex);
    view.status = g_status;
    view.generation = g_status_generation.load(std::memory_order_relaxed);
    view.current = false;
    view.arm_failed = false;
  }
  const RememberedStatus* status = view.status.get();
  if (status == nullptr || status->files[0] != chain_path || status->files[1] != known_peers_path ||
      status->files[2] != mempool_path) {
    return std::nullopt;
  }
  const std::int64_t now = steady_coarse_ns();
  // One reading of the watch, which takes the events so far: it comes before
  // the stamps, so any change after them is an event the next look finds.
  const bool quiet = view.watch.quiet();
  const bool fresh = view.current && quiet && now - view.checked_at_ns < kRecheckNs;
  if (!fresh) {
    view.current = false;
    if (!quiet || view.watched != status->files) rearm_watch(view, status->files);
    if (!stamps_still_hold(*status)) return std::nullopt;
    view.checked_at_ns = now;
    view.current = view.watch.armed();
  }
  if (status->oldest_first_seen && expired_by_now(*status->oldest_first_seen)) return std::nullopt;
  return status->reply;
}

std::string handle_status_remembered(const VerifiedChains& chains, const std::string& chain_path,
                                     const std::string& known_peers_path, const std::string& mempool_path) {
  return handle_status_remembered(chains, chain_path, known_peers_path, *p2p::make_mempool_file(mempool_path));
}

std::string handle_status_remembered(const VerifiedChains& chains, const std::string& chain_path,
                                     const std::string& known_peers_path, MempoolFile& mempool) {
  const StatusFiles files{chain_path, known_peers_path, mempool.path().string()};
  const std::int64_t read_at = wall_clock_ns();
  // Taken before the reads: a file changed meanwhile no longer matches.
  const auto before = stamps_of(files);
  StatusAnswer answer = status_answer(chains, chain_path, known_peers_path, mempool);
  if (before) {
    auto remembered =
        std::make_shared<const RememberedStatus>(files, *before, read_at, answer.oldest_first_seen, answer.reply);
    std::lock_guard lock(g_status_mutex);
    g_status = std::move(remembered);
    g_status_generation.fetch_add(1, std::memory_order_release);
  }
  return std::move(answer.reply);
}

std::string chain_load_failed_body(std::string_view message) {
  return error_body(fmt::format("chain load failed: {}", message));
}

std::string fixed_eight_decimals(double value) { return json::to_json(json::Fixed8{value}); }

std::string block_summary_json(const Block& block) {
  return json::to_json(BlockSummaryRow{block.header.height, block_hash_hex(block.header), block.transactions.size(),
                                       block.header.difficulty, block.header.timestamp});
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
  for (const MempoolEntry* entry : mempool_entries_in_file_order(pool, unix_now())) {
    const auto& [txid, tx] = *entry;
    const std::uint64_t amount = tx.outputs.empty() ? 0 : tx.outputs.front().value;
    const PendingTxRow row{txid, amount, {static_cast<double>(amount) / kCoin}};
    rows.push_back(json::to_json(row, json::Style::lines));
  }
  return rows;
}

std::string handle_status(const VerifiedChains& chains, const std::string& chain_path,
                          const std::string& known_peers_path, const std::string& mempool_path) {
  return status_answer(chains, chain_path, known_peers_path, *p2p::make_mempool_file(mempool_path)).reply;
}

std::string handle_height(const VerifiedChains& chains, const std::string& chain_path) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  return json::to_json(HeightReply{tip_height(**loaded)});
}

std::string handle_supply(const VerifiedChains& chains, const std::string& chain_path) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  const Chain& chain = **loaded;
  const double percent = static_cast<double>(chain.circulating_supply) / 1e16 * 100.0;
  return json::to_json(SupplyReply{.circulating_supply = chain.circulating_supply, .supply_percent = {percent}});
}

std::string handle_peers(const std::string& known_peers_path) {
  auto peers = p2p::load_known_peers(known_peers_path);
  if (!peers) return json::to_json(PeersReply{});
  const std::uint64_t count = peers->size();
  return json::to_json(PeersReply{count, std::move(*peers)});
}

std::string handle_mempool_size(MempoolFile& mempool) {
  const auto pool = mempool.read();
  return json::to_json(MempoolSizeReply{pool ? (*pool)->transactions.size() : 0});
}

std::string handle_mempool_size(const std::string& mempool_path) {
  return handle_mempool_size(*p2p::make_mempool_file(mempool_path));
}

std::string handle_mempool_txs(MempoolFile& mempool) {
  const auto pool = mempool.read();
  if (!pool) return json::to_json(MempoolTxsReply{});
  const std::vector<std::string> rows = collect_pending_tx_rows(**pool);
  return json::to_json(MempoolTxsReply{(*pool)->transactions.size(), raw_json_rows(rows)});
}

std::string handle_mempool_txs(const std::string& mempool_path) {
  return handle_mempool_txs(*p2p::make_mempool_file(mempool_path));
}

std::string handle_mempool_tx(const std::string& mempool_path, std::string_view txid) {
  return handle_mempool_tx(*p2p::make_mempool_file(mempool_path), txid);
}

std::string handle_mempool_tx(MempoolFile& mempool, std::string_view txid) {
  const auto read = mempool.read();
  if (!read) return json::to_json(MempoolTxNotFound{"mempool not found", txid});
  const Mempool& pool = **read;
  const auto it = pool.transactions.find(std::string(txid));
  if (it == pool.transactions.end()) return json::to_json(MempoolTxNotFound{"mempool tx not found", txid});
  const Transaction& tx = it->second;
  std::uint64_t total = 0;
  for (const TxOutput& out : tx.outputs) total += out.value;
  return json::to_json(MempoolTxReply{txid, tx.inputs.size(), tx.outputs.size(), total});
}

std::string handle_recent_blocks(const VerifiedChains& chains, const std::string& chain_path, std::size_t count) {
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return chain_load_failed_body(loaded.error().message);
  std::vector<std::string> rows = collect_block_summaries((**loaded).blocks, count);
  std::reverse(rows.begin(), rows.end());
  return json::to_json(RecentBlocksReply{raw_json_rows(rows)});
}

namespace {

RouteReply status_route(RouteInput& in) {
  return handle_status_remembered(in.context.chains, in.context.chain_path, in.context.known_peers_path,
                                  *mempool_file_of(in.context));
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
     .handler = [](RouteInput& in) -> RouteReply { return handle_height(in.context.chains, in.context.chain_path); }},
    {.method = http::verb::get, .path = "/supply", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_supply(in.context.chains, in.context.chain_path); }},
    {.method = http::verb::get, .path = "/peers", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_peers(in.context.known_peers_path); }},
    {.method = http::verb::get, .path = "/mempool", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_size(*mempool_file_of(in.context)); }},
    {.method = http::verb::get, .path = "/mempool/txs", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_txs(*mempool_file_of(in.context)); }},
    {.method = http::verb::get, .path = "/api/mempool", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_mempool_txs(*mempool_file_of(in.context)); }},
    {.method = http::verb::get, .path = "/mempool/tx/", .match = RouteMatch::prefix,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_mempool_tx(*mempool_file_of(in.context), in.param);
     }},
    {.method = http::verb::get, .path = "/api/blocks", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_recent_blocks(in.context.chains, in.context.chain_path, 10);
     }},
}};

}  // namespace

std::span<const Route> status_routes() { return kStatusRoutes; }

}  // namespace qeln
