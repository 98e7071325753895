// The chain the node keeps and what it derives from it, paid by a whole node
// process over real sockets and files on the chains of chain_fixtures.h
// (10,000 and 30,000 blocks), each figure beside its baseline measured in
// the same run and the machine's load average:
//
// - a transaction looked up (/api/explorer/tx/<id> and /tx/<id>, 60 ids
//   spread over the chain): the median reply against /api/explorer/block/
//   of the same blocks, and the node's peak memory over the lookups (peak
//   reset after the start) against the chain file's size (goal: at most
//   2.5x); the first lookup after the start, which builds the chain's index,
//   apart; then /api/explorer/blocks p50 while 8 clients of one address
//   look transactions up at the default rate limit, against without them;
//   and the first lookup after a new block against the same one again.
// - on 10,000 blocks, the tip pushed again by peers (40 pushes of a real
//   block the node holds): the node's CPU time and the reply per push
//   against a Ping's, and /api/wallet/<address> p50 while the pushes run
//   against without them (goal: within 1.2x).
// - on 10,000 blocks, pushes no chain can take (stale siblings of the tip,
//   valid and no heavier; siblings claiming a difficulty their hashes
//   miss): the node's CPU time and the reply per push against a Ping's (goal:
//   no replay of the chain, so about a Ping's), its resident memory after
//   them against the chain file, and /api/wallet/<address> p50 while they
//   are pushed against without them.
// - on 30,000 blocks, a pushed block visible in /api/status with one orphan
//   parked (far above the tip, so it stays) against the same with an empty
//   orphan store (goal: the same cost).
// - on both, forks that outweigh the chain: siblings of the tip whose
//   coinbase pays one unit too much (refused), and honest reorganisations
//   of depth 1, 10 and 100 (one valid block outweighing the blocks it
//   replaces): the node's CPU time a push against a block pushed on the tip
//   (goal: the cost of the blocks replaced and added, not of the chain),
//   and the node's resident memory after them against the chain file (goal:
//   at most 2.5x).
//
//   bench_kept_chain [--blocks N] (other arguments ignored; default: both)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "chain_fixtures.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/fork_choice.h"
#include "ledger/ledger_json.h"
#include "ledger/transaction.h"
#include "node_process.h"

namespace qeln::bench {
namespace {

namespace fs = std::filesystem;

double ms(double seconds) { return seconds * 1e3; }

// Seconds a GET takes; throws when it is not answered.
double timed_get(int port, const std::string& path) {
  const auto start = Clock::now();
  if (http_get(port, path).empty()) throw std::runtime_error("no reply to " + path);
  return seconds_since(start);
}

// p50 of `path` asked `count` times one after another.
double p50_of(int port, const std::string& path, std::size_t count) {
  std::vector<double> times;
  for (std::size_t i = 0; i < count; ++i) times.push_back(timed_get(port, path));
  return median(times);
}

// p50 of `path` asked one after another until `done` (at least `least`
// times); how many were asked goes to `count`.
double p50_until(int port, const std::string& path, const std::atomic<bool>& done, std::size_t least,
                 std::size_t& count) {
  std::vector<double> times;
  while (!done || times.size() < least) times.push_back(timed_get(port, path));
  count = times.size();
  return median(times);
}

// A block at `height` whose parent nobody has, with a real proof of work at
// difficulty 1, so a node parks it.
Block orphan_block(std::uint64_t height) {
  Block b;
  b.transactions.push_back(build_coinbase_tx(50, ring_wallets()[0].address, TREASURY_ADDRESS, height, 0));
  BlockHeader& h = b.header;
  h.version = 1;
  h.height = height;
  h.prev_hash = fmt::format("{:064x}", height);
  h.merkle_root = compute_merkle_root(b.transactions);
  h.timestamp = 1'900'000'000;
  h.difficulty = 1;
  mine_nonce(h);
  return b;
}

void run_lookups(const NodeProcess& node, const Chain& chain, std::size_t blocks, double chain_bytes) {
  constexpr std::size_t kLookups = 60;
  std::vector<std::pair<std::string, std::uint64_t>> txs;  // id, block height
  for (std::size_t i = 0; i < kLookups; ++i) {
    const std::uint64_t h = 1 + i * (chain.blocks.size() - 2) / (kLookups - 1);
    const auto& in_block = chain.blocks[h].transactions;
    txs.emplace_back(compute_txid_hex(in_block[i % in_block.size()]), h);
  }
  const double start_peak = node.status_bytes("VmHWM:");
  const bool peak_reset = node.reset_peak_rss();
  const double resident_before = node.status_bytes("VmRSS:");
  const double first = timed_get(node.rpc_port(), "/api/explorer/tx/" + txs.back().first);
  std::vector<double> explorer, legacy, baseline;
  for (const auto& [id, height] : txs) {
    explorer.push_back(timed_get(node.rpc_port(), "/api/explorer/tx/" + id));
    legacy.push_back(timed_get(node.rpc_port(), "/tx/" + id));
    baseline.push_back(timed_get(node.rpc_port(), fmt::format("/api/explorer/block/{}", height)));
  }
  const double peak = node.status_bytes("VmHWM:");
  const double b = median(baseline);
  fmt::print("/api/explorer/tx/<id>, {:5} blocks: {:8.3f} ms (median of {})   baseline /api/explorer/block/<height> "
             "{:8.3f} ms   ratio {:.2f}\n",
             blocks, ms(median(explorer)), explorer.size(), ms(b), median(explorer) / b);
  fmt::print("/tx/<id>, {:5} blocks: {:8.3f} ms (median of {})   baseline /api/explorer/block/<height> {:8.3f} ms   "
             "ratio {:.2f}\n",
             blocks, ms(median(legacy)), legacy.size(), ms(b), median(legacy) / b);
  fmt::print("first transaction lookup after the start (the chain's index built): {:.1f} ms\n", ms(first));
  if (peak_reset) {
    fmt::print("peak RSS over {} transaction lookups (peak reset after the start), {:5} blocks: {:.1f} MB   baseline "
               "chain file {:.1f} MB   ratio {:.2f}   (resident before {:.1f} MB, after {:.1f} MB; the start's peak "
               "{:.1f} MB, {:.2f}x)\n",
               2 * kLookups, blocks, peak / 1e6, chain_bytes / 1e6, peak / chain_bytes, resident_before / 1e6,
               node.status_bytes("VmRSS:") / 1e6, start_peak / 1e6, start_peak / chain_bytes);
  } else {
    fmt::print("peak RSS after {} transaction lookups, {:5} blocks: {:.1f} MB   baseline chain file {:.1f} MB   "
               "ratio {:.2f}\n",
               2 * kLookups, blocks, peak / 1e6, chain_bytes / 1e6, peak / chain_bytes);
  }

  // Another client's view while 8 clients of one address look transactions
  // up as fast as the default rate limit lets one address (240 requests in
  // 10 s; the bench's node has the limit off, so the clients keep to it).
  constexpr std::size_t kAlone = 100;
  constexpr int kClients = 8;
  constexpr auto kEach = std::chrono::milliseconds(10'000 * kClients / 240);
  const double alone = p50_of(node.rpc_port(), "/api/explorer/blocks", kAlone);
  std::atomic<bool> stop = false;
  std::vector<std::thread> lookers;
  for (int c = 0; c < kClients; ++c) {
    lookers.emplace_back([&, c] {
      auto next = Clock::now() + kEach * c / kClients;
      for (std::size_t i = static_cast<std::size_t>(c); !stop; i += kClients) {
        std::this_thread::sleep_until(next);
        next += kEach;
        (void)http_get(node.rpc_port(), "/api/explorer/tx/" + txs[i % txs.size()].first);
      }
    });
  }
  std::atomic<bool> enough = false;
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    enough = true;
  });
  std::size_t busy_count = 0;
  const double busy = p50_until(node.rpc_port(), "/api/explorer/blocks", enough, 50, busy_count);
  timer.join();
  stop = true;
  for (std::thread& t : lookers) t.join();
  fmt::print("/api/explorer/blocks p50 while 8 clients of one address look transactions up at the default rate limit, "
             "{:5} blocks: {:8.3f} ms ({} requests)   baseline without them {:8.3f} ms ({})   ratio {:.2f}\n",
             blocks, ms(busy), busy_count, ms(alone), kAlone, busy / alone);
}

// The first transaction lookup after a new block (the node's index of the
// chain then either follows the block or is built again) against the same
// lookup asked again right after it.
void run_lookup_after_block(const NodeProcess& node, Chain& chain, std::size_t blocks) {
  constexpr std::size_t kBlocks = 5;
  const Transaction& deep = chain.blocks[chain.blocks.size() / 2].transactions[0];
  const std::string path = "/api/explorer/tx/" + compute_txid_hex(deep);
  (void)timed_get(node.rpc_port(), path);
  std::vector<double> first, again;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const Block next = testing::make_block(chain, {}, ring_wallets()[0].address);
    testing::extend_chain(chain, next);
    visible_after_push(node, next, chain.blocks.size() - 1);
    first.push_back(timed_get(node.rpc_port(), path));
    again.push_back(timed_get(node.rpc_port(), path));
  }
  const double f = median(first);
  const double a = median(again);
  fmt::print("first /api/explorer/tx/<id> after a new block, {:5} blocks: {:8.3f} ms (median of {})   baseline the "
             "same lookup again {:8.3f} ms   ratio {:.2f}\n",
             blocks, ms(f), first.size(), ms(a), f / a);
}

void run_repushed_tip(const NodeProcess& node, Chain& chain, std::size_t blocks) {
  constexpr std::size_t kPushes = 40;
  constexpr std::size_t kRounds = 5;
  const Block tip = testing::make_block(chain, {}, ring_wallets()[0].address);
  testing::extend_chain(chain, tip);
  // The node takes it first, and then knows the file it wrote.
  visible_after_push(node, tip, chain.blocks.size() - 1);
  const std::string wallet = "/api/wallet/" + watched_wallet().address;
  (void)timed_get(node.rpc_port(), wallet);

  const p2p::P2PMessage ping{p2p::PingMessage{p2p::network_magic(), 7}};
  const p2p::P2PMessage again = block_push(tip);
  // The node's CPU time per exchange, and the replies' times.
  const auto cost_of = [&](const p2p::P2PMessage& message, std::vector<double>& replies) {
    const double cpu = node.cpu_seconds();
    for (std::size_t i = 0; i < kPushes; ++i) {
      const auto start = Clock::now();
      if (p2p_exchange(node.p2p_port(), message).empty()) throw std::runtime_error("no P2P reply");
      replies.push_back(seconds_since(start));
    }
    return (node.cpu_seconds() - cpu) / kPushes;
  };
  std::vector<double> ping_cpu, push_cpu, ping_replies, push_replies;
  for (std::size_t r = 0; r < kRounds; ++r) {
    ping_cpu.push_back(cost_of(ping, ping_replies));
    push_cpu.push_back(cost_of(again, push_replies));
  }
  const double pc = median(push_cpu);
  const double bc = median(ping_cpu);
  fmt::print("tip pushed again, {:5} blocks: node CPU {:.3f} ms a push, reply {:.3f} ms (median of {})   baseline a "
             "Ping: node CPU {:.3f} ms, reply {:.3f} ms   ratio {:.2f} (CPU), {:.2f} (reply)\n",
             blocks, ms(pc), ms(median(push_replies)), push_replies.size(), ms(bc), ms(median(ping_replies)), pc / bc,
             median(push_replies) / median(ping_replies));

  // Rounds of requests alone and during the pushes, one after the other, so
  // that the machine's load weighs on both alike.
  // A round with Pings sent the same way stands apart: what any exchange
  // beside the requests costs them on this machine.
  std::vector<double> alone, during, pinged;
  const auto while_sent = [&](const p2p::P2PMessage& message, std::vector<double>& times) {
    std::atomic<bool> sent = false;
    std::thread sender([&] {
      for (std::size_t i = 0; i < kPushes; ++i) (void)p2p_exchange(node.p2p_port(), message);
      sent = true;
    });
    while (!sent) times.push_back(timed_get(node.rpc_port(), wallet));
    sender.join();
  };
  for (std::size_t r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < kPushes; ++i) alone.push_back(timed_get(node.rpc_port(), wallet));
    while_sent(again, during);
    while_sent(ping, pinged);
  }
  const double a = median(alone);
  fmt::print("/api/wallet/<address> p50 while the tip is pushed again ({} rounds of {} pushes), {:5} blocks: {:8.3f} ms "
             "({} requests)   baseline without the pushes {:8.3f} ms ({})   ratio {:.2f}   (while as many Pings are sent "
             "{:.3f} ms, ratio {:.2f})\n",
             kRounds, kPushes, blocks, ms(median(during)), during.size(), ms(a), alone.size(), median(during) / a,
             ms(median(pinged)), median(during) / median(pinged));
}

// Siblings of the tip (children of its parent, each another block): with
// `claimed` 0, mined to the tip's difficulty with exactly its base work, so
// valid and no heavier than the tip; else claiming that difficulty with a
// hash that does not meet it.
std::vector<Block> tip_siblings(const Chain& chain, std::size_t count, std::uint32_t claimed) {
  const Block& tip = chain.blocks.back();
  const BlockHeader& parent = chain.blocks[chain.blocks.size() - 2].header;
  std::vector<Block> siblings;
  for (std::size_t i = 0; i < count; ++i) {
    Block b = tip;
    BlockHeader& h = b.header;
    h.timestamp = parent.timestamp + 1 + i;
    h.nonce = 0;
    if (claimed != 0) {
      h.difficulty = claimed;
      while (meets_pow(h)) ++h.nonce;
    } else {
      mine_nonce(h);
      while (leading_zero_bits(header_hash(h)) != h.difficulty) {
        ++h.nonce;
        mine_nonce(h);
      }
    }
    siblings.push_back(std::move(b));
  }
  return siblings;
}

// The node's CPU time per exchange of `messages` (each sent once, one after
// another), the replies' times added to `replies`.
double cpu_per_exchange(const NodeProcess& node, const std::vector<p2p::P2PMessage>& messages,
                        std::vector<double>& replies) {
  const double cpu = node.cpu_seconds();
  for (const p2p::P2PMessage& message : messages) {
    const auto start = Clock::now();
    if (p2p_exchange(node.p2p_port(), message).empty()) throw std::runtime_error("no P2P reply");
    replies.push_back(seconds_since(start));
  }
  return (node.cpu_seconds() - cpu) / static_cast<double>(messages.size());
}

// Pushes no chain can take: stale siblings of the tip (valid, no heavier)
// and siblings claiming difficulty 126 that their hashes miss, against a
// Ping, with the node's resident memory after them against the chain file,
// and /api/wallet/<address> p50 while they are pushed against without them.
void run_pushes_that_cannot_win(const NodeProcess& node, const Chain& chain, std::size_t blocks,
                                double chain_bytes) {
  constexpr std::size_t kPushes = 10;
  const std::vector<Block> stale = tip_siblings(chain, 3 * kPushes, 0);
  const std::vector<Block> claims = tip_siblings(chain, 3 * kPushes, 126);
  const auto pushes_of = [](const std::vector<Block>& siblings, std::size_t from) {
    std::vector<p2p::P2PMessage> out;
    for (std::size_t i = from; i < from + kPushes; ++i) out.push_back(block_push(siblings[i]));
    return out;
  };
  const std::vector<p2p::P2PMessage> pings(4 * kPushes, p2p::P2PMessage{p2p::PingMessage{p2p::network_magic(), 9}});
  std::vector<double> ping_replies, stale_replies, claim_replies;
  const double resident_before = node.status_bytes("VmRSS:");
  const double ping_cpu = cpu_per_exchange(node, pings, ping_replies);
  const double stale_cpu = cpu_per_exchange(node, pushes_of(stale, 0), stale_replies);
  const double stale_cpu_again = cpu_per_exchange(node, pushes_of(stale, kPushes), stale_replies);
  const double resident_after = node.status_bytes("VmRSS:");
  const double claim_cpu = cpu_per_exchange(node, pushes_of(claims, 0), claim_replies);
  const double ping_reply = median(ping_replies);
  const auto row = [&](const char* what, double cpu, const std::vector<double>& replies) {
    fmt::print("{}, {:5} blocks: node CPU {:.3f} ms a push, reply {:.3f} ms (median of {})   baseline a Ping: node CPU "
               "{:.3f} ms, reply {:.3f} ms   ratio {:.2f} (CPU), {:.2f} (reply)\n",
               what, blocks, ms(cpu), ms(median(replies)), replies.size(), ms(ping_cpu), ms(ping_reply),
               cpu / ping_cpu, median(replies) / ping_reply);
  };
  row("stale sibling of the tip pushed (valid, no heavier)", (stale_cpu + stale_cpu_again) / 2, stale_replies);
  row("sibling of the tip pushed claiming difficulty 126 its hash misses", claim_cpu, claim_replies);
  fmt::print("resident memory after {} stale siblings pushed, {:5} blocks: {:.1f} MB   baseline chain file {:.1f} MB   "
             "ratio {:.2f}   (before them {:.1f} MB, {:.2f}x)\n",
             2 * kPushes, blocks, resident_after / 1e6, chain_bytes / 1e6, resident_after / chain_bytes,
             resident_before / 1e6, resident_before / chain_bytes);

  // Requests alone and while each kind is pushed, one after the other.
  const std::string wallet = "/api/wallet/" + watched_wallet().address;
  std::vector<double> alone, during;
  const auto while_sent = [&](const std::vector<p2p::P2PMessage>& messages) {
    std::atomic<bool> sent = false;
    std::thread sender([&] {
      for (const p2p::P2PMessage& m : messages) (void)p2p_exchange(node.p2p_port(), m);
      sent = true;
    });
    while (!sent) during.push_back(timed_get(node.rpc_port(), wallet));
    sender.join();
  };
  constexpr std::size_t kAlone = 100;
  for (std::size_t i = 0; i < kAlone; ++i) alone.push_back(timed_get(node.rpc_port(), wallet));
  while_sent(pushes_of(stale, 2 * kPushes));
  for (std::size_t i = 0; i < kAlone; ++i) alone.push_back(timed_get(node.rpc_port(), wallet));
  while_sent(pushes_of(claims, kPushes));
  const auto p99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  fmt::print("/api/wallet/<address> p50 while {} stale siblings and {} false difficulty claims are pushed, {:5} "
             "blocks: {:8.3f} ms ({} requests)   baseline without the pushes {:8.3f} ms ({})   ratio {:.2f}   (p99 "
             "{:.3f} ms, baseline {:.3f} ms)\n",
             kPushes, kPushes, blocks, ms(median(during)), during.size(), ms(median(alone)), alone.size(),
             median(during) / median(alone), ms(p99(during)), ms(p99(alone)));
}

void run_orphan_parked(const NodeProcess& node, Chain& chain, std::size_t blocks) {
  constexpr std::size_t kPushes = 5;
  std::vector<Block> next;
  for (std::size_t i = 0; i < 2 * kPushes + 1; ++i) {
    next.push_back(testing::make_block(chain, {}, ring_wallets()[0].address));
    testing::extend_chain(chain, next.back());
  }
  const std::uint64_t first_height = chain.blocks.size() - next.size();
  std::size_t n = 0;
  // The first push after the start builds the whole text once.
  (void)visible_after_push(node, next[n], first_height + n);
  ++n;
  std::vector<double> empty, parked;
  for (std::size_t i = 0; i < kPushes; ++i, ++n) empty.push_back(visible_after_push(node, next[n], first_height + n));
  const std::string parked_reply = p2p_exchange(node.p2p_port(), block_push(orphan_block(first_height + n + 100)));
  if (parked_reply.empty()) throw std::runtime_error("the orphan was not answered");
  for (std::size_t i = 0; i < kPushes; ++i, ++n) parked.push_back(visible_after_push(node, next[n], first_height + n));
  const double e = median(empty);
  const double p = median(parked);
  fmt::print("pushed block visible in /api/status with one orphan parked, {:5} blocks: {:7.3f} s (median of {})   "
             "baseline with an empty orphan store {:7.3f} s   ratio {:.2f}\n",
             blocks, p, parked.size(), e, p / e);
}

// A block on the chain's first `keep` blocks, coinbase only, whose work is
// more than `outweigh`; with `overpaying`, its coinbase pays one unit more
// than the subsidy allows (a body fork choice refuses). Mined here: the
// test network's difficulty asks a few dozen hashes a zero bit.
Block heavier_fork_block(const Chain& chain, std::size_t keep, u128 outweigh, bool overpaying, std::uint64_t salt) {
  const BlockHeader& parent = chain.blocks[keep - 1].header;
  const std::uint64_t height = keep;
  // The supply before the block: what the chain's undo keeps for it.
  const std::uint64_t supply = keep < chain.blocks.size() ? chain.undo.blocks[keep].supply_before
                                                          : chain.circulating_supply;
  Block b;
  std::uint64_t pay = subsidy_for_supply(supply) - salt % 1000;
  if (overpaying) pay = subsidy_for_supply(supply) + 1;
  b.transactions.push_back(build_coinbase_tx(pay, ring_wallets()[1 + salt % 7].address, TREASURY_ADDRESS, height, 0));
  BlockHeader& h = b.header;
  h.version = 1;
  h.height = height;
  h.prev_hash = block_hash_hex(parent);
  h.merkle_root = compute_merkle_root(b.transactions);
  h.timestamp = parent.timestamp + 1 + salt % 200;
  const bool retarget = height >= RETARGET_INTERVAL && height % RETARGET_INTERVAL == 0;
  h.difficulty = next_difficulty_of(parent, retarget ? &chain.blocks[height - RETARGET_INTERVAL].header : nullptr,
                                    height);
  h.nonce = 0;
  do {
    ++h.nonce;
    mine_nonce(h);
  } while (block_work(h) <= outweigh);
  return b;
}

// The work of the chain's blocks from `from` on.
u128 work_from(const Chain& chain, std::size_t from) {
  u128 work = 0;
  for (std::size_t i = from; i < chain.blocks.size(); ++i) work = saturating_add(work, block_work(chain.blocks[i].header));
  return work;
}

// The node's CPU seconds one exchange of `message` costs (the reply waited for).
double cpu_of_push(const NodeProcess& node, const p2p::P2PMessage& message) {
  const double cpu = node.cpu_seconds();
  if (p2p_exchange(node.p2p_port(), message).empty()) throw std::runtime_error("no P2P reply");
  return node.cpu_seconds() - cpu;
}

// Waits until the node's /api/status names `block` as its tip.
void wait_for_tip(const NodeProcess& node, const Block& block) {
  const std::string hash = block_hash_hex(block.header);
  const auto start = Clock::now();
  while (http_get(node.rpc_port(), "/api/status").find(hash) == std::string::npos) {
    if (seconds_since(start) > 120) throw std::runtime_error("the pushed block never became the tip: " + node.output());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void run_heavier_forks(const NodeProcess& node, Chain& chain, std::size_t blocks, double chain_bytes) {
  constexpr std::size_t kTipRounds = 3;
  constexpr std::size_t kRefused = 10;
  constexpr std::size_t kReorgs = 3;
  std::vector<double> tip, refused;
  // A block taken by the node (and the bench's copy of its chain), the
  // node's CPU for it kept in `into` when given.
  const auto push_taken = [&](const Block& block, std::vector<double>* into) {
    if (const ForkChoiceOutcome out = accept_block(chain, block); !out.adopted()) {
      throw std::runtime_error("the bench's block does not win: " + out.message);
    }
    const double cpu = cpu_of_push(node, block_push(block));
    if (into != nullptr) into->push_back(cpu);
    wait_for_tip(node, block);
  };
  const auto push_on_tip = [&](std::vector<double>* into) {
    push_taken(testing::make_block(chain, {}, ring_wallets()[0].address), into);
  };
  for (std::size_t i = 0; i < kTipRounds; ++i) push_on_tip(&tip);
  const std::size_t n = chain.blocks.size();
  for (std::size_t i = 0; i < kRefused; ++i) {
    const Block sibling = heavier_fork_block(chain, n - 1, work_from(chain, n - 1), true, i);
    refused.push_back(cpu_of_push(node, block_push(sibling)));
  }
  for (std::size_t i = 0; i < kTipRounds; ++i) push_on_tip(&tip);
  const auto row = [&](const std::string& what, const std::vector<double>& cpu) {
    fmt::print("{}, {:5} blocks: node CPU {:.3f} ms a push (median of {})   baseline a block pushed on the tip {:.3f} "
               "ms (median of {})   ratio {:.2f}   load average {}\n",
               what, blocks, ms(median(cpu)), cpu.size(), ms(median(tip)), tip.size(), median(cpu) / median(tip),
               load_average());
  };
  row("heavier sibling of the tip with an invalid body pushed (refused)", refused);
  for (const std::size_t depth : {1, 10, 100}) {
    std::vector<double> reorg;
    for (std::size_t r = 0; r < kReorgs; ++r) {
      const std::size_t keep = chain.blocks.size() - depth;
      push_taken(heavier_fork_block(chain, keep, work_from(chain, keep), false, 1000 * depth + r), &reorg);
      // The chain grows back on the new tip, so the next one replaces as many.
      for (std::size_t i = 1; i < depth; ++i) push_on_tip(nullptr);
      push_on_tip(&tip);
    }
    row(fmt::format("honest reorganisation of depth {} (one heavier block) pushed", depth), reorg);
  }
  const double resident = node.status_bytes("VmRSS:");
  fmt::print("resident memory after the forks and reorganisations, {:5} blocks: {:.1f} MB   baseline chain file {:.1f} "
             "MB   ratio {:.2f}   load average {}\n",
             blocks, resident / 1e6, chain_bytes / 1e6, resident / chain_bytes, load_average());
}

void run(std::size_t blocks, const fs::path& work) {
  const fs::path fixture = bench_chain_file(blocks);
  const double chain_bytes = static_cast<double>(fs::file_size(fixture));
  Chain chain = *load_chain(fixture);
  fmt::print("== bench_kept_chain: {} blocks, chain file {:.1f} MB, load average {}\n", blocks, chain_bytes / 1e6,
             load_average());
  const fs::path dir = work / fmt::format("node-{}", blocks);
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::copy_file(fixture, dir / "data" / "chain.json");
  {
    NodeProcess node(dir);
    run_lookups(node, chain, blocks, chain_bytes);
    run_lookup_after_block(node, chain, blocks);
    if (blocks <= 10'000) {
      run_repushed_tip(node, chain, blocks);
      run_pushes_that_cannot_win(node, chain, blocks, chain_bytes);
    }
    if (blocks >= 30'000) run_orphan_parked(node, chain, blocks);
    run_heavier_forks(node, chain, blocks, chain_bytes);
  }
  fmt::print("load average after: {}\n", load_average());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qeln::bench

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10'000, 30'000};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--blocks" && i + 1 < argc) sizes = {std::strtoull(argv[i + 1], nullptr, 10)};
  }
  const auto work = std::filesystem::temp_directory_path() / fmt::format("qeln-bench-kept-{}", ::getpid());
  std::filesystem::create_directories(work);
  int code = 0;
  try {
    for (const std::size_t blocks : sizes) qeln::bench::run(blocks, work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_kept_chain: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
