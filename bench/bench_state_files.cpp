// The node's state files, paid by a whole node process on chains of 10,000
// and 30,000 blocks (chain_fixtures.h), each figure beside its baseline
// measured in the same run and the machine's load average:
//
// - a block pushed by a peer (P2P Block message) until /api/status shows
//   it, against `dd` rewriting the chain file with fsync (goal: at most 2x).
//   The first push after the start builds the whole text once (the node
//   then knows the file it wrote); it is printed on its own line.
// - one transaction admitted over P2P (Tx message, answered after the
//   mempool file is saved) into a pool of 10,000, against `dd` rewriting
//   the mempool file with fsync (goal: at most 2x); the first admission
//   after the start reads and writes the whole file once, printed apart.
// - the node's peak resident memory (VmHWM) after the start, after 1,000
//   address and history requests for the miner's address (the largest
//   history: every coinbase), and after the block pushes, against the chain
//   file's size (goal: at most 2.5x each). The start's peak (the load) hides
//   a smaller one, so the requests' own peak is printed apart, with the
//   resident size before and after them.
// - one small orphan block (about 700 bytes, parent unknown) pushed over
//   P2P once twenty 3.3 MB orphans fill the 64 MiB orphan store, against
//   the same push into an empty store (goal: the same cost), with the bytes
//   the node read and wrote per push (/proc/PID/io) and its resident memory
//   before and after the pushes (held to the store's cap). On the 10,000
//   block chain only: the store does not depend on the chain's length.
//
//   The store is written behind the pushes, a write taking every push made
//   meanwhile: the bytes a push costs are counted over the pushes and the
//   writes that took them (waited for), and those writes are counted.
//
// - a full pool of 20,000 that another process stored (21.8 MB file, the
//   10,000-block chain): an offer refused for its capacity and a duplicate
//   offer (P2P Tx), each against the same run's P2P Ping (a request that
//   reads no file; goal: within 5 ms of it) and a `dd` of the mempool file;
//   then, the file stored elsewhere again one short of full, the admission
//   that fills it (the node's own write), the first /api/status after it
//   and /api/mempool (the dashboard's poll, its 20,000 rows written),
//   against /api/height. The first offer, which reads the file once, and
//   the admission are printed apart.
//
// - one transaction admitted over P2P into a pool of 19,990 that the node
//   wrote itself (its first admission, which reads the file another process
//   wrote, aside): the node's CPU time per admission (all its threads) and
//   the reply's time, against the same figures of a baseline build of the
//   node run in turns with it in the same run (QELN_BASELINE_NODE_BIN, e.g.
//   the main branch's build; left out when unset) and against a `dd` of the
//   mempool file with fsync (goal: at most 2x).
//
//   bench_state_files [--blocks N] [--orphans-only] [--pool-only]
//   [--admission-only] (other arguments ignored; default: both chains, then
//   the orphan, the pool and the admission rows; --pool-only includes the
//   admission row)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "chain_fixtures.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "node_process.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/settings.h"

namespace qeln::bench {
namespace {

namespace fs = std::filesystem;

// The reply (status line, headers, body) of a POST of a JSON body.
std::string http_post(int port, const std::string& path, const std::string& body, const std::string& session) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", path, port);
  if (!session.empty()) request += "x-qeln-session: " + session + "\r\n";
  request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size());
  send_all(fd, request + body);
  const std::string reply = receive_all(fd);
  ::close(fd);
  return reply;
}

// Seconds `dd` takes to copy `file` with fsync (the baseline of a write of
// the whole file).
double dd_seconds(const fs::path& file, const fs::path& scratch) {
  const std::string command =
      fmt::format("dd if='{}' of='{}' bs=1M conv=fsync status=none", file.string(), scratch.string());
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("dd failed");
  const double seconds = seconds_since(start);
  fs::remove(scratch);
  return seconds;
}

// `count` blocks after `chain`, each with three transfers of the miner's
// coins to the ring's other wallets, as the fixture's blocks.
std::vector<Block> next_blocks(Chain chain, std::size_t count) {
  const auto& ws = ring_wallets();
  const std::vector<Utxo> coins = testing::spendable_utxos(chain.utxos, ws[0].address, chain.blocks.size());
  std::size_t next_coin = 0;
  std::vector<Block> blocks;
  for (std::size_t n = 0; n < count; ++n) {
    std::vector<Transaction> txs;
    while (txs.size() < kTransfersPerBlock) {
      if (next_coin == coins.size()) throw std::runtime_error("the miner has too few coins");
      const Utxo& coin = coins[next_coin++];
      if (coin.output.value <= 2 * kFee) continue;
      const std::uint64_t paid = coin.output.value / 2;
      txs.push_back(testing::make_spend(
          {coin}, {TxOutput{paid, ws[1 + txs.size()].address}, TxOutput{coin.output.value - paid - kFee, ws[0].address}},
          ws[0]));
    }
    Block block = testing::make_block(chain, std::move(txs), ws[0].address);
    testing::extend_chain(chain, block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// `count` signed transfers, each spending one coin of the ring that `chain`
// holds, for the pool (and beyond it, to admit).
std::vector<Transaction> pool_transfers(const Chain& chain, std::size_t count) {
  const auto& ws = ring_wallets();
  std::vector<Transaction> out;
  const std::uint64_t height = chain.blocks.size();
  for (std::size_t owner = 0; owner < ws.size() && out.size() < count; ++owner) {
    for (const Utxo& coin : testing::spendable_utxos(chain.utxos, ws[owner].address, height)) {
      if (out.size() == count) break;
      if (coin.output.value <= 2 * kFee) continue;
      out.push_back(testing::make_spend({coin}, {TxOutput{coin.output.value - kFee, ws[(owner + 1) % ws.size()].address}},
                                        ws[owner]));
    }
  }
  if (out.size() < count) throw std::runtime_error("not enough coins for the pool");
  return out;
}

// A block at `height` whose parent nobody has, its coinbase paying an
// address of `bytes` characters (the block's size), with a real proof of
// work at difficulty 1, so a node parks it.
Block orphan_block(std::uint64_t height, std::size_t bytes, std::uint64_t seed) {
  Block b;
  b.transactions.push_back(build_coinbase_tx(50, std::string(bytes, 'q'), TREASURY_ADDRESS, height, 0));
  BlockHeader& h = b.header;
  h.version = 1;
  h.height = height;
  h.prev_hash = fmt::format("{:064x}", seed + 1);
  h.merkle_root = compute_merkle_root(b.transactions);
  h.timestamp = 1'900'000'000 + seed;
  h.difficulty = 1;
  mine_nonce(h);
  return b;
}

// Counts the replacements of a file (a new inode or modification time) by
// looking at it every millisecond: the node's writes of its orphan store
// are a second and more apart.
class FileReplacements {
 public:
  explicit FileReplacements(fs::path path) : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~FileReplacements() {
    stop_ = true;
    thread_.join();
  }
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;
  std::uint64_t count() const { return count_.load(); }

 private:
  void watch() {
    std::pair<ino_t, std::int64_t> last{0, 0};
    while (!stop_) {
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0) {
        const std::pair<ino_t, std::int64_t> now{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
        if (now != last) {
          last = now;
          ++count_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

bool file_holds(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

void run_orphans(std::size_t blocks, const fs::path& work) {
  constexpr std::size_t kSmall = 400;  // address characters: about 700 bytes of block
  constexpr std::size_t kLarge = 3'300'000;
  constexpr std::size_t kLargeCount = 20;
  constexpr std::size_t kSmallPushes = 9;
  const fs::path fixture = bench_chain_file(blocks);
  const std::uint64_t tip = load_chain(fixture)->blocks.size() - 1;
  std::uint64_t seed = 0;
  const auto small_block = [&] { return orphan_block(tip + 2, kSmall, seed++); };

  fmt::print("== orphan store: {} blocks, load average {}\n", blocks, load_average());
  const fs::path dir = work / "node-orphans";
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::copy_file(fixture, dir / "data" / "chain.json");
  NodeProcess node(dir);
  const fs::path store = dir / "data" / "orphans.json";
  const FileReplacements replaced(store);

  // The store is written behind the pushes: until the file holds the block
  // last pushed, each write after the pushes is waited for.
  const auto wait_until_stored = [&](const Block& last, std::uint64_t replaced_before) {
    const std::string key = "\"" + block_hash_hex(last.header) + "\": {";
    const auto start = Clock::now();
    std::uint64_t seen = replaced_before;
    for (;;) {
      if (replaced.count() != seen) {
        seen = replaced.count();
        if (file_holds(store, key)) return;
      }
      if (seconds_since(start) > 300) throw std::runtime_error("the orphan store was not written in 5 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  struct Pushes {
    double seconds = 0;   // median
    double read = 0;      // per push, mean, the writes behind them included
    double written = 0;
    std::uint64_t writes = 0;  // of the store, for the pushes
    double rss_before = 0;
    double rss_after = 0;
  };
  const auto push_small = [&] {
    Pushes out;
    std::vector<double> times;
    out.rss_before = node.status_bytes("VmRSS:");
    const auto [read0, written0] = node.io_bytes();
    const std::uint64_t replaced0 = replaced.count();
    Block last;
    for (std::size_t i = 0; i < kSmallPushes; ++i) {
      last = small_block();
      const p2p::P2PMessage push = block_push(last);
      const auto start = Clock::now();
      (void)p2p_exchange(node.p2p_port(), push);
      times.push_back(seconds_since(start));
    }
    wait_until_stored(last, replaced0);
    const auto [read1, written1] = node.io_bytes();
    out.seconds = median(times);
    out.read = (read1 - read0) / kSmallPushes;
    out.written = (written1 - written0) / kSmallPushes;
    out.writes = replaced.count() - replaced0;
    out.rss_after = node.status_bytes("VmRSS:");
    return out;
  };
  std::string small_text;
  serialize_block_compact(orphan_block(tip + 2, kSmall, 0), small_text);
  const Pushes empty = push_small();
  Block large;
  const std::uint64_t replaced_before_fill = replaced.count();
  for (std::size_t i = 0; i < kLargeCount; ++i) {
    large = orphan_block(tip + 2, kLarge, seed++);
    (void)p2p_exchange(node.p2p_port(), block_push(large));
  }
  wait_until_stored(large, replaced_before_fill);
  const double store_bytes = static_cast<double>(fs::file_size(store));
  const double peak_filled = node.status_bytes("VmHWM:");
  const Pushes full = push_small();
  const double store_after = static_cast<double>(fs::file_size(store));
  if (store_after < 60e6) throw std::runtime_error("the orphan store did not fill");
  fmt::print("small orphan push ({} B block) into a full store ({:.1f} MB file): {:7.2f} ms (median of {}); read {:.0f} B, "
             "written {:.0f} B a push over the pushes and the {} write(s) of the store behind them   baseline into an "
             "empty store {:7.2f} ms; read {:.0f} B, written {:.0f} B a push, {} write(s)   ratio {:.2f}\n",
             small_text.size(), store_after / 1e6, full.seconds * 1e3, kSmallPushes, full.read, full.written,
             full.writes, empty.seconds * 1e3, empty.read, empty.written, empty.writes, full.seconds / empty.seconds);
  fmt::print("orphan store resident memory: {:.1f} MB before the small pushes, {:.1f} MB after their write ({:+.2f} MB a "
             "push); peak {:.1f} MB after {} pushes of {:.1f} MB (store file {:.1f} MB, cap {:.1f} MB)\n",
             full.rss_before / 1e6, full.rss_after / 1e6, (full.rss_after - full.rss_before) / 1e6 / kSmallPushes,
             peak_filled / 1e6, kLargeCount, kLarge / 1e6, store_bytes / 1e6, p2p::kMaxOrphanBlockBytes / 1e6);
}

// Milliseconds of the median of `n` runs of `f`.
template <class F>
double median_ms(std::size_t n, F f) {
  std::vector<double> times;
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = Clock::now();
    f(i);
    times.push_back(seconds_since(start) * 1e3);
  }
  return median(times);
}

void run_full_pool(std::size_t blocks, const fs::path& work) {
  constexpr std::size_t kPooled = 20'000;  // the default max_transactions
  constexpr std::size_t kOffers = 15;
  const fs::path fixture = bench_chain_file(blocks);
  const Chain chain = *load_chain(fixture);
  const std::vector<Transaction> transfers = pool_transfers(chain, kPooled + kOffers);
  fmt::print("== full mempool: {} pooled, {} blocks, load average {}\n", kPooled, blocks, load_average());
  const fs::path dir = work / "node-pool";
  fs::remove_all(dir);
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::copy_file(fixture, data / "chain.json");
  Mempool pool = new_mempool();
  Mempool one_short;
  for (std::size_t i = 0; i < kPooled; ++i) {
    if (i + 1 == kPooled) one_short = pool;
    if (auto added = add_to_mempool(pool, transfers[i], chain.utxos, chain.blocks.size()); !added) {
      throw std::runtime_error("pool transfer refused: " + added.error());
    }
  }
  // Stored by another process a while ago.
  const fs::path file = data / "mempool.json";
  const auto store_elsewhere = [&](const Mempool& stored) {
    if (!save_mempool(stored, file)) throw std::runtime_error("cannot write the pool");
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
  };
  store_elsewhere(pool);
  // Each refused offer costs the sender a point: never a ban here.
  NodeProcess node(dir, "bad_peer_ban_threshold = -1000000\n");
  const auto reply_to = [&](const Transaction& tx) { return p2p_exchange(node.p2p_port(), testing::tx_offer(tx)); };
  const auto pooled = [&] {
    return http_get(node.rpc_port(), "/api/status").find(fmt::format("\"mempool_size\":{}", kPooled)) !=
           std::string::npos;
  };

  // The full pool as the other process left it: the first offer reads it.
  auto start = Clock::now();
  (void)reply_to(transfers[kPooled]);
  const double first_ms = seconds_since(start) * 1e3;
  if (!pooled()) throw std::runtime_error("the pool is not full");
  const double pool_bytes = static_cast<double>(fs::file_size(file));

  const auto [read0, written0] = node.io_bytes();
  const double refused_ms = median_ms(kOffers, [&](std::size_t i) { (void)reply_to(transfers[kPooled + i]); });
  const double duplicate_ms = median_ms(kOffers, [&](std::size_t i) { (void)reply_to(transfers[i]); });
  const auto [read1, written1] = node.io_bytes();
  const p2p::P2PMessage ping{p2p::PingMessage{p2p::network_magic(), 1}};
  const double ping_ms = median_ms(kOffers, [&](std::size_t) { (void)p2p_exchange(node.p2p_port(), ping); });
  std::vector<double> dd;
  for (int i = 0; i < 5; ++i) dd.push_back(dd_seconds(file, work / "dd-scratch") * 1e3);
  const double dd_ms = median(dd);
  if (!pooled()) throw std::runtime_error("the pool changed during the offers");

  // One short of full, stored elsewhere again; the admission that fills it
  // is the node's own write.
  store_elsewhere(one_short);
  start = Clock::now();
  (void)reply_to(transfers[kPooled - 1]);
  const double admitted_ms = seconds_since(start) * 1e3;
  start = Clock::now();
  const std::string status = http_get(node.rpc_port(), "/api/status");
  const double status_ms = seconds_since(start) * 1e3;
  if (status.find(fmt::format("\"mempool_size\":{}", kPooled)) == std::string::npos) {
    throw std::runtime_error("the admission was refused: " + status);
  }
  const auto [read2, written2] = node.io_bytes();
  const double listed_ms = median_ms(5, [&](std::size_t) { (void)http_get(node.rpc_port(), "/api/mempool"); });
  const auto [read3, written3] = node.io_bytes();
  const double height_ms = median_ms(5, [&](std::size_t) { (void)http_get(node.rpc_port(), "/api/height"); });

  fmt::print("tx refused over P2P (pool full), {} pooled: {:7.2f} ms (median of {})   baseline P2P ping {:6.2f} ms "
             "(+{:.2f} ms)   dd of the mempool file ({:.1f} MB) with fsync {:7.2f} ms   ratio to dd {:.3f}\n",
             kPooled, refused_ms, kOffers, ping_ms, refused_ms - ping_ms, pool_bytes / 1e6, dd_ms, refused_ms / dd_ms);
  fmt::print("duplicate tx over P2P, {} pooled: {:7.2f} ms (median of {})   baseline P2P ping {:6.2f} ms (+{:.2f} ms)   "
             "ratio to dd {:.3f}\n",
             kPooled, duplicate_ms, kOffers, ping_ms, duplicate_ms - ping_ms, duplicate_ms / dd_ms);
  fmt::print("bytes the node read for the {} refused and duplicate offers: {:.0f} B an offer (the file {:.0f} B)\n",
             2 * kOffers, (read1 - read0) / (2 * kOffers), pool_bytes);
  fmt::print("first /api/status after the node's own mempool write: {:7.2f} ms   /api/mempool ({} rows): {:7.2f} ms "
             "(median of 5; read {:.0f} B a request)   baseline /api/height {:6.2f} ms\n",
             status_ms, kPooled, listed_ms, (read3 - read2) / 5.0, height_ms);
  fmt::print("first offer after the start (the file read once): {:.2f} ms   an admission after another process's write "
             "(read once, written whole): {:.2f} ms\n",
             first_ms, admitted_ms);
}

// One admission into a pool of 19,990 that the node wrote itself: the node's
// CPU time (all its threads) and the reply's time, per admission.
struct AdmissionCost {
  std::vector<double> cpu_ms;
  std::vector<double> reply_ms;
};

void run_admission_cost(std::size_t blocks, const fs::path& work) {
  constexpr std::size_t kPooled = 19'990;
  constexpr std::size_t kRounds = 3;
  constexpr std::size_t kPerRound = 3;  // 19,990 + 1 + 9 fills the pool of 20,000
  const char* baseline_env = std::getenv("QELN_BASELINE_NODE_BIN");
  const std::string baseline = baseline_env != nullptr ? baseline_env : "";
  const fs::path fixture = bench_chain_file(blocks);
  const Chain chain = *load_chain(fixture);
  const std::vector<Transaction> transfers = pool_transfers(chain, kPooled + 1 + kRounds * kPerRound);
  fmt::print("== admission cost: {} pooled, {} blocks, load average {}\n", kPooled, blocks, load_average());
  Mempool pool = new_mempool();
  for (std::size_t i = 0; i < kPooled; ++i) {
    if (auto added = add_to_mempool(pool, transfers[i], chain.utxos, chain.blocks.size()); !added) {
      throw std::runtime_error("pool transfer refused: " + added.error());
    }
  }
  // Each build in a folder of its own, on the same chain and pool.
  const auto folder_for = [&](const std::string& name) {
    const fs::path dir = work / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::copy_file(fixture, dir / "data" / "chain.json");
    if (!save_mempool(pool, dir / "data" / "mempool.json")) throw std::runtime_error("cannot write the pool");
    return dir;
  };
  const fs::path own_dir = folder_for("admission-own");
  NodeProcess own(own_dir);
  std::optional<NodeProcess> base;
  if (!baseline.empty()) base.emplace(folder_for("admission-baseline"), "", 64, baseline);
  const auto admit = [&](const NodeProcess& node, const Transaction& tx, AdmissionCost* cost) {
    const double cpu = node.cpu_seconds();
    const auto start = Clock::now();
    std::string reply;
    try {
      reply = p2p_exchange(node.p2p_port(), testing::tx_offer(tx));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + "; the node's output: " + node.output());
    }
    const double took = seconds_since(start);
    if (reply.find("HelloAck") == std::string::npos) throw std::runtime_error("the admission was refused: " + reply);
    if (cost != nullptr) {
      cost->cpu_ms.push_back((node.cpu_seconds() - cpu) * 1e3);
      cost->reply_ms.push_back(took * 1e3);
    }
  };
  // Ready for peers (its HTTP API answers first).
  const p2p::P2PMessage ping{p2p::PingMessage{p2p::network_magic(), 3}};
  for (const NodeProcess* node : {&own, base ? &*base : nullptr}) {
    const auto start = Clock::now();
    while (node != nullptr) {
      try {
        if (!p2p_exchange(node->p2p_port(), ping).empty()) break;
      } catch (const std::exception&) {
        if (seconds_since(start) > 60) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The first admission reads the file another process wrote, and writes
  // it whole: from then on the node keeps what it wrote.
  admit(own, transfers[kPooled], nullptr);
  if (base) admit(*base, transfers[kPooled], nullptr);
  AdmissionCost own_cost, base_cost;
  std::vector<double> dd;
  const fs::path file = own_dir / "data" / "mempool.json";
  for (std::size_t r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < kPerRound; ++i) admit(own, transfers[kPooled + 1 + r * kPerRound + i], &own_cost);
    if (base) {
      for (std::size_t i = 0; i < kPerRound; ++i) admit(*base, transfers[kPooled + 1 + r * kPerRound + i], &base_cost);
    }
    dd.push_back(dd_seconds(file, work / "dd-scratch") * 1e3);
  }
  const double pool_bytes = static_cast<double>(fs::file_size(file));
  const double cpu = median(own_cost.cpu_ms);
  const double reply = median(own_cost.reply_ms);
  const double dd_ms = median(dd);
  const std::string against =
      base ? fmt::format("baseline build {} CPU {:7.2f} ms, reply {:7.2f} ms   CPU ratio {:.2f}", baseline,
                         median(base_cost.cpu_ms), median(base_cost.reply_ms), cpu / median(base_cost.cpu_ms))
           : std::string("baseline build: none (set QELN_BASELINE_NODE_BIN)");
  fmt::print("tx admitted over P2P, {} pooled, {:5} blocks: node CPU {:7.2f} ms an admission, reply {:7.2f} ms "
             "(medians of {})   {}   dd of the mempool file ({:.1f} MB) with fsync {:7.2f} ms   CPU/dd {:.2f}   "
             "reply/dd {:.2f}   load average {}\n",
             kPooled, blocks, cpu, reply, own_cost.cpu_ms.size(), against, pool_bytes / 1e6, dd_ms, cpu / dd_ms,
             reply / dd_ms, load_average());
  fmt::print("node CPU per admission, each in turn: {:.1f}", fmt::join(own_cost.cpu_ms, " "));
  if (base) fmt::print("   baseline: {:.1f}", fmt::join(base_cost.cpu_ms, " "));
  fmt::print("\n");
}

void run(std::size_t blocks, const fs::path& work) {
  constexpr std::size_t kPushes = 7;
  constexpr std::size_t kMines = 5;
  constexpr std::size_t kPooled = 10'000;
  constexpr std::size_t kAdmissions = 15;
  const fs::path fixture = bench_chain_file(blocks);
  const double chain_bytes = static_cast<double>(fs::file_size(fixture));
  Chain chain = *load_chain(fixture);
  const std::uint64_t base_height = chain.blocks.size() - 1;

  const std::vector<Block> pushes = next_blocks(chain, kPushes + 1);
  const std::vector<Transaction> transfers = pool_transfers(chain, kPooled + kAdmissions);

  fmt::print("== bench_state_files: {} blocks, chain file {:.1f} MB, load average {}\n", blocks, chain_bytes / 1e6,
             load_average());
  const fs::path dir = work / fmt::format("node-{}", blocks);
  fs::remove_all(dir);
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::copy_file(fixture, data / "chain.json");
  {
    NodeProcess node(dir);
    const double after_start = node.status_bytes("VmHWM:");
    // The start's peak is known: from here the peak is that of the requests
    // (and later of the pushes), the whole run's the larger of the two.
    const double resident_before = node.status_bytes("VmRSS:");
    const bool peak_reset = node.reset_peak_rss();

    // Address views and histories of the miner, from four clients at once.
    const std::string miner = ring_wallets()[0].address;
    const std::vector<std::string> paths = {"/api/address/" + miner, "/api/wallet-activity/" + miner,
                                            "/api/explorer/address/" + miner};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 250; ++i) (void)http_get(node.rpc_port(), paths[(c + i) % paths.size()]);
      });
    }
    for (std::thread& t : clients) t.join();
    const double requests_peak = node.status_bytes("VmHWM:");
    const double after_requests = std::max(after_start, requests_peak);
    const double resident_after = node.status_bytes("VmRSS:");

    std::vector<double> visible, baseline;
    double first = 0;
    for (std::size_t i = 0; i < pushes.size(); ++i) {
      const fs::path file = data / "chain.json";
      if (i > 0) baseline.push_back(dd_seconds(file, work / "dd-scratch"));
      (i == 0 ? first : visible.emplace_back()) = visible_after_push(node, pushes[i], base_height + 1 + i);
    }
    // Blocks mined through the API by a profile of this node.
    const std::string signup =
        http_post(node.rpc_port(), "/api/profile/signup", R"({"username":"bench","password":"bench-pass-1234"})", "");
    const std::string session = testing::text_at(signup, "session_token");
    if (session.empty()) throw std::runtime_error("sign-up failed: " + signup.substr(0, 400));
    std::vector<double> mined, mined_baseline;
    for (std::size_t i = 0; i < kMines; ++i) {
      const fs::path file = data / "chain.json";
      mined_baseline.push_back(dd_seconds(file, work / "dd-scratch"));
      const std::uint64_t want = base_height + pushes.size() + 1 + i;
      const auto start = Clock::now();
      const std::string reply = http_post(node.rpc_port(), "/api/mine-one", "", session);
      if (testing::text_at(reply, "status") != "mined") throw std::runtime_error("mine-one failed: " + reply.substr(0, 400));
      while (status_height(node.rpc_port()) != want) {
        if (seconds_since(start) > 120) throw std::runtime_error("the mined block never showed");
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      mined.push_back(seconds_since(start));
    }
    const double after_pushes = std::max(after_start, node.status_bytes("VmHWM:"));
    const double v = median(visible);
    const double b = median(baseline);
    const double m = median(mined);
    const double mb = median(mined_baseline);
    fmt::print("pushed block visible in /api/status, {:5} blocks: {:7.3f} s (median of {})   baseline dd of the chain "
               "file with fsync {:7.3f} s   ratio {:.2f}\n",
               blocks, v, visible.size(), b, v / b);
    fmt::print("block mined through /api/mine-one visible in /api/status, {:5} blocks: {:7.3f} s (median of {})   "
               "baseline dd of the chain file with fsync {:7.3f} s   ratio {:.2f}\n",
               blocks, m, mined.size(), mb, m / mb);
    fmt::print("first push after the start (the whole text built once): {:.3f} s\n", first);
    fmt::print("peak RSS, {:5} blocks: after start {:.1f} MB ({:.2f}x)   after 1,000 address and history requests "
               "{:.1f} MB ({:.2f}x)   after {} pushes and {} mined {:.1f} MB ({:.2f}x)   chain file {:.1f} MB\n",
               blocks, after_start / 1e6, after_start / chain_bytes, after_requests / 1e6,
               after_requests / chain_bytes, pushes.size(), kMines, after_pushes / 1e6, after_pushes / chain_bytes,
               chain_bytes / 1e6);
    if (peak_reset) {
      fmt::print("peak RSS of the 1,000 requests themselves (peak reset after the start), {:5} blocks: {:.1f} MB "
                 "({:.2f}x the chain file)   resident before them {:.1f} MB, after them {:.1f} MB\n",
                 blocks, requests_peak / 1e6, requests_peak / chain_bytes, resident_before / 1e6,
                 resident_after / 1e6);
    }
  }

  // A pool of 10,000 in the file before the start.
  fs::remove(data / "chain.json");
  fs::copy_file(fixture, data / "chain.json");
  Mempool pool = new_mempool();
  for (std::size_t i = 0; i < kPooled; ++i) {
    if (auto added = add_to_mempool(pool, transfers[i], chain.utxos, chain.blocks.size()); !added) {
      throw std::runtime_error("pool transfer refused: " + added.error());
    }
  }
  if (!save_mempool(pool, data / "mempool.json")) throw std::runtime_error("cannot write the pool");
  {
    NodeProcess node(dir);
    std::vector<double> admitted, baseline;
    double first = 0;
    for (std::size_t i = 0; i < kAdmissions; ++i) {
      if (i > 0) baseline.push_back(dd_seconds(data / "mempool.json", work / "dd-scratch"));
      const auto start = Clock::now();
      (void)p2p_exchange(node.p2p_port(), testing::tx_offer(transfers[kPooled + i]));
      (i == 0 ? first : admitted.emplace_back()) = seconds_since(start);
    }
    const double pool_bytes = static_cast<double>(fs::file_size(data / "mempool.json"));
    const double a = median(admitted);
    const double b = median(baseline);
    fmt::print("tx admitted over P2P, {} pooled, {:5} blocks: {:7.2f} ms (median of {})   baseline dd of the mempool "
               "file ({:.1f} MB) with fsync {:7.2f} ms   ratio {:.2f}\n",
               kPooled, blocks, a * 1e3, admitted.size(), pool_bytes / 1e6, b * 1e3, a / b);
    fmt::print("first admission after the start (the file read and written whole once): {:.2f} ms\n", first * 1e3);
    const std::string body = http_get(node.rpc_port(), "/mempool");
    fmt::print("pool after the admissions: {}\n", body);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qeln::bench

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10'000, 30'000};
  bool orphans_only = false;
  bool pool_only = false;
  bool admission_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--blocks" && i + 1 < argc) sizes = {std::strtoull(argv[i + 1], nullptr, 10)};
    if (std::string_view(argv[i]) == "--orphans-only") orphans_only = true;
    if (std::string_view(argv[i]) == "--pool-only") pool_only = true;
    if (std::string_view(argv[i]) == "--admission-only") admission_only = true;
  }
  const auto work = std::filesystem::temp_directory_path() / fmt::format("qeln-bench-files-{}", ::getpid());
  std::filesystem::create_directories(work);
  int code = 0;
  try {
    if (!admission_only && !orphans_only && !pool_only) {
      for (const std::size_t blocks : sizes) qeln::bench::run(blocks, work);
    }
    if (!admission_only && !pool_only) qeln::bench::run_orphans(sizes.front(), work);
    if (!admission_only && !orphans_only) qeln::bench::run_full_pool(sizes.front(), work);
    if (!orphans_only) qeln::bench::run_admission_cost(sizes.front(), work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_state_files: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
