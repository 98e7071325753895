#include "p2p/sync.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "p2p/bootstrap.h"
#include "p2p/known_peers.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "serving_node.h"

namespace qeln::p2p {
namespace {

using namespace testing;

// The reply a node gives for one of its blocks.
std::string block_reply(const Block& b) {
  return msg(BlockMessage{kMagic, b.header.height, block_hash_hex(b.header), b.transactions.size(), compact_text(b)});
}

// `chain` extended by `count` blocks paying `miner` (a branch of its own
// when the miner differs from the one before).
Chain extended(Chain chain, std::size_t count, const TestWallet& miner,
               const qeln::testing::BlockOptions& options = {}) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!append_block(chain, make_block(chain, {}, miner.address, options))) throw std::runtime_error("extended");
  }
  return chain;
}

// Every block's work exactly 2^difficulty.
const qeln::testing::BlockOptions kExactWork{0, true};

// Leading zero bits of the hashes of lucky_extended's blocks: three more
// than their difficulty (4) asks.
constexpr unsigned kLuckyZeros = 7;

// `chain` extended by `count` blocks whose hashes have exactly kLuckyZeros
// leading zero bits: each block's work is 2^4 + 2^3 - 1 = 23, while a header
// naming the difficulty its hash meets (7) claims 128.
Chain lucky_extended(Chain chain, std::size_t count, const TestWallet& miner) {
  for (std::size_t i = 0; i < count; ++i) {
    Block block = make_block(chain, {}, miner.address);
    while (leading_zero_bits(header_hash(block.header)) != kLuckyZeros) {
      ++block.header.nonce;
      mine_nonce(block.header);
    }
    if (!append_block(chain, std::move(block))) throw std::runtime_error("lucky_extended");
  }
  return chain;
}

struct Local {
  ScratchDir dir;
  std::string chain() const { return (dir / "chain.json").string(); }
  std::string mempool() const { return (dir / "mempool.json").string(); }
  std::string orphans() const { return (dir / "orphans.json").string(); }
};

Result<SyncResult> sync_on(ServingNode& node, const Local& local) {
  return node.run(sync_with_peer(node.address(), local.chain(), local.mempool(), local.orphans()));
}

Result<SyncResult> sync_with_fake(const FakePeer& peer, const Local& local) {
  return run_async(sync_with_peer(peer.address(), local.chain(), local.mempool(), local.orphans()));
}

TestWallet miner = test_wallet("miner");
TestWallet rival = test_wallet("rival");

// Three shared blocks; ours adds one block holding a transfer of ours,
// theirs adds `count` blocks of a rival.
struct Rivalry {
  Chain ours;
  Transaction transfer;
  Chain theirs;
};

Rivalry rivalry(std::size_t count) {
  const Chain shared = make_chain(3, miner);
  Rivalry r{shared, {}, extended(shared, count, rival)};
  r.transfer = make_transfer(r.ours, miner, test_wallet("bob").address, 50'000, 20'000);
  if (!append_block(r.ours, make_block(r.ours, {r.transfer}, miner.address))) throw std::runtime_error("rivalry");
  return r;
}

TEST(SyncTest, DownloadsALongerChainOnceAndThenFindsNothingToDo) {
  ScratchDir serving;
  const Chain remote = make_chain(5, miner);
  ASSERT_TRUE(save_chain(remote, serving / "chain.json"));
  ServingNode node(serving.path());
  Local local;
  const Chain genesis = make_chain(0, miner);
  ASSERT_TRUE(save_chain(genesis, local.chain()));

  auto first = sync_on(node, local);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (SyncResult{5, 0, 5, true, 0, 5, remote.cumulative_work, genesis.cumulative_work,
                                remote.cumulative_work}));
  EXPECT_EQ(format_sync_fields(*first),
            "peer_height=5 local_before=0 local_after=5 adopted=true ancestor=0 downloaded_blocks=5 remote_work=" +
                u128_to_string(remote.cumulative_work) + " local_work_before=16 local_work_after=" +
                u128_to_string(remote.cumulative_work));
  EXPECT_EQ(*load_chain(local.chain()), remote);
  EXPECT_TRUE(std::filesystem::exists(local.mempool()));  // created from the empty pool

  const std::string before = file_bytes(local.chain());
  auto second = sync_on(node, local);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (SyncResult{5, 5, 5, false, 5, 0, remote.cumulative_work, remote.cumulative_work,
                                 remote.cumulative_work}));
  EXPECT_EQ(file_bytes(local.chain()), before);
}

TEST(SyncTest, SeveralBlocksAtOnceSyncTheSameChainAsOneAfterAnother) {
  const Rivalry r = rivalry(40);
  const Chain& ours = r.ours;
  ScratchDir serving;
  ASSERT_TRUE(save_chain(r.theirs, serving / "chain.json"));
  ServingNode node(serving.path());

  struct Outcome {
    SyncResult result;
    std::string chain_file;
    std::map<std::string, Transaction> pooled;
  };
  std::vector<Outcome> outcomes;
  for (const std::size_t parallel : {std::size_t{1}, std::size_t{8}}) {
    Local local;
    ASSERT_TRUE(save_chain(ours, local.chain()));
    auto result = node.run(sync_with_peer(node.address(), local.chain(), local.mempool(), local.orphans(),
                                          SyncOptions{parallel}));
    ASSERT_TRUE(result) << result.error();
    auto pool = load_mempool(local.mempool());
    ASSERT_TRUE(pool);
    outcomes.push_back({*result, file_bytes(local.chain()), {pool->transactions.begin(), pool->transactions.end()}});
  }
  EXPECT_EQ(outcomes[0].result, outcomes[1].result);
  EXPECT_TRUE(outcomes[0].chain_file == outcomes[1].chain_file);
  EXPECT_EQ(outcomes[0].pooled, outcomes[1].pooled);
  EXPECT_EQ(outcomes[1].pooled.size(), 1u);  // our transfer, back in the pool
  EXPECT_EQ(outcomes[1].result.local_after, 43u);
  EXPECT_EQ(outcomes[1].result.downloaded_blocks, 40u);
}

TEST(SyncTest, OneRunHoldsNoMoreBlocksThanItsMemoryAllows) {
  const qeln::testing::BlockOptions exact{0, true};  // every block's work exactly 2^difficulty
  const Chain base = make_chain(2, miner, exact);
  Chain theirs = base;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(append_block(theirs, make_block(theirs, {}, rival.address, exact)));
  Chain ours = base;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_block(ours, make_block(ours, {}, miner.address, exact)));
  ScratchDir serving;
  ASSERT_TRUE(save_chain(theirs, serving / "chain.json"));
  ServingNode node(serving.path());
  // Room for the replies of two blocks.
  P2PPolicy policy;
  policy.max_sync_memory_bytes = block_reply(theirs.blocks[3]).size() + block_reply(theirs.blocks[4]).size();
  testing::ScopedP2PPolicy scoped(policy);

  // Two blocks on top of our tip already outweigh it: taken, the rest next time.
  Local behind;
  ASSERT_TRUE(save_chain(base, behind.chain()));
  auto partial = sync_on(node, behind);
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_TRUE(partial->adopted);
  EXPECT_EQ(partial->downloaded_blocks, 2u);
  EXPECT_EQ(partial->local_after, 4u);

  // Two blocks of a fork do not outweigh our three: refused, nothing written.
  Local forked;
  ASSERT_TRUE(save_chain(ours, forked.chain()));
  const std::string before = file_bytes(forked.chain());
  auto refused = sync_on(node, forked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            fmt::format("sync branch refused: the blocks up to height=5 need more than max_sync_memory_bytes={} and do "
                        "not outweigh the local chain",
                        policy.max_sync_memory_bytes));
  EXPECT_EQ(file_bytes(forked.chain()), before);
  EXPECT_FALSE(std::filesystem::exists(forked.mempool()));
}

TEST(SyncTest, AShorterPeerIsNeverDownloadedFrom) {
  ScratchDir serving;
  const Chain longer = make_chain(4, miner);
  ASSERT_TRUE(save_chain(chain_prefix(longer, 3), serving / "chain.json"));
  ServingNode node(serving.path());
  Local local;
  ASSERT_TRUE(save_chain(longer, local.chain()));
  auto result = sync_on(node, local);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->adopted);
  EXPECT_EQ(result->downloaded_blocks, 0u);
  EXPECT_EQ(result->peer_height, 2u);  // its own tip, where it met our locator
  EXPECT_EQ(result->local_after, 4u);
}

TEST(SyncTest, AHeavierBranchReplacesOursAndOurTransactionsReturnToTheMempool) {
  const Rivalry r = rivalry(3);
  const Chain& ours = r.ours;
  const Chain& theirs = r.theirs;
  const Transaction& transfer = r.transfer;

  ScratchDir serving;
  ASSERT_TRUE(save_chain(theirs, serving / "chain.json"));
  ServingNode node(serving.path());
  Local local;
  ASSERT_TRUE(save_chain(ours, local.chain()));
  // A transaction only the file holds stays.
  Mempool pool = new_mempool();
  Transaction unrelated;
  unrelated.version = 1;
  unrelated.inputs.push_back(TxInput{std::string(64, 'f'), 0, "s", "k"});
  unrelated.outputs.push_back(TxOutput{1, "x"});
  pool.transactions.emplace(compute_txid_hex(unrelated), unrelated);
  sync_first_seen(pool, unix_now());
  ASSERT_TRUE(save_mempool(pool, local.mempool()));

  auto result = sync_on(node, local);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->adopted);
  EXPECT_EQ(result->ancestor, 3u);
  EXPECT_EQ(result->downloaded_blocks, 3u);
  EXPECT_EQ(result->local_after, 6u);
  EXPECT_EQ(*load_chain(local.chain()), theirs);
  auto after = load_mempool(local.mempool());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->transactions.contains(compute_txid_hex(transfer)));
}

TEST(SyncTest, OrphansThatConnectAfterAnAdoptionAreImported) {
  const Chain full = make_chain(4, miner);
  ScratchDir serving;
  ASSERT_TRUE(save_chain(chain_prefix(full, 4), serving / "chain.json"));  // heights 0..3
  ServingNode node(serving.path());
  Local local;
  ASSERT_TRUE(save_chain(chain_prefix(full, 1), local.chain()));
  ASSERT_TRUE(park_orphan_block(local.orphans(), full.blocks[4], 0));  // held, written behind
  auto result = sync_on(node, local);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->local_after, 4u);
  EXPECT_EQ(result->local_work_after, full.cumulative_work);
  EXPECT_EQ(*load_chain(local.chain()), full);
  flush_orphan_stores();
  EXPECT_EQ(load_orphan_store(local.orphans()), new_orphan_store());
}

// ---- peers that misbehave: scripted answers, local files never touched

struct Script {
  std::uint64_t height = 0;
  std::function<std::string(const GetHeadersMessage&)> headers;
  std::function<std::string(const GetBlockMessage&)> block;
};

// The script's answer to one request.
std::string scripted_reply(const Script& script, const P2PMessage& request) {
  if (std::holds_alternative<HelloMessage>(request.body)) {
    return msg(HelloAckMessage{kMagic, 1, script.height, std::nullopt});
  }
  if (const auto* gh = std::get_if<GetHeadersMessage>(&request.body)) return script.headers(*gh);
  if (const auto* gb = std::get_if<GetBlockMessage>(&request.body)) return script.block(*gb);
  return {};
}

FakePeer scripted(Script script, const char* bind_ip = "127.0.0.1", std::uint16_t port = 0) {
  return FakePeer(
      [script](FakePeer& peer, tcp::socket& s) {
        auto request = deserialize_p2p_message(peer.read_request(s));
        if (!request) return;
        testing::send_bytes(s, frame_of(scripted_reply(script, *request)));
      },
      bind_ip, port);
}

HeadersMessage page_of(const Chain& chain, std::uint64_t fork) {
  GetHeadersMessage request{kMagic, fork, {}, 2048};
  return headers_reply(chain, request);
}

std::string serve_blocks_of(const Chain& chain, const GetBlockMessage& request) {
  return block_reply(chain.blocks.at(request.height));
}

// `page` with each claim what its headers name (difficulty and hash) on top
// of `chain`'s work up to the ancestor: claims that hold, whatever else the
// page says.
HeadersMessage claims_of_its_headers(HeadersMessage page, const Chain& chain) {
  u128 work = 0;
  for (std::uint64_t h = 0; h <= page.common_ancestor_height; ++h) work += block_work(chain.blocks.at(h).header);
  for (HeaderSyncEntry& e : page.headers) {
    Hash32 hash{};
    if (!hex_decode_exact(e.hash, hash)) throw std::runtime_error("claims_of_its_headers");
    BlockHeader named;
    named.difficulty = e.difficulty;
    work += block_work(named, hash);
    e.cumulative_work = work;
  }
  return page;
}

// page_of with each entry naming as its difficulty the leading zero bits of
// its hash, and the claims that follow from that: claims that hold against
// the headers, more than the blocks (which carry difficulty 4) deliver.
HeadersMessage overstated_page(const Chain& chain, std::uint64_t fork) {
  HeadersMessage page = page_of(chain, fork);
  for (HeaderSyncEntry& e : page.headers) e.difficulty = leading_zero_bits(header_hash(chain.blocks.at(e.height).header));
  return claims_of_its_headers(std::move(page), chain);
}

// page_of with every claim a thousand times what it is: more than the
// headers' own difficulties give.
HeadersMessage inflated_page(const Chain& chain, std::uint64_t fork) {
  HeadersMessage page = page_of(chain, fork);
  for (HeaderSyncEntry& e : page.headers) e.cumulative_work *= 1000;
  return page;
}

TEST(SyncTest, PeersThatLieOrDoNotChainAreRefusedAndNothingIsWritten) {
  const Chain base = make_chain(2, miner);
  const Chain remote = extended(base, 3, rival);   // heights 3..5
  const Chain other = extended(base, 3, test_wallet("third"));
  const std::string genesis_hash = block_hash_hex(base.blocks[0].header);

  HeadersMessage broken = page_of(remote, 2);
  broken.headers[1].prev_hash = std::string(64, 'b');
  HeadersMessage foreign_genesis = page_of(remote, 0);
  foreign_genesis.common_ancestor_hash = std::string(64, 'a');
  foreign_genesis.headers[0].prev_hash = std::string(64, 'a');
  HeadersMessage claims_more = page_of(remote, 2);
  claims_more.headers[0].difficulty = 250;
  // A block whose hash meets the difficulty its header entry names (1) but
  // not the one it carries itself (250).
  Block unmined = remote.blocks[3];
  unmined.header.difficulty = 250;
  while (leading_zero_bits(header_hash(unmined.header)) < 1) ++unmined.header.nonce;
  HeadersMessage unmined_page = page_of(remote, 2);
  unmined_page.headers[0].hash = block_hash_hex(unmined.header);
  unmined_page.headers[0].difficulty = 1;
  unmined_page.headers[1].prev_hash = unmined_page.headers[0].hash;
  unmined_page = claims_of_its_headers(std::move(unmined_page), remote);
  HeadersMessage swapped_prev = page_of(remote, 2);
  swapped_prev.headers[1].hash = block_hash_hex(other.blocks[4].header);  // a block whose parent is other's 3
  swapped_prev.headers[2].prev_hash = swapped_prev.headers[1].hash;
  swapped_prev = claims_of_its_headers(std::move(swapped_prev), remote);

  struct Case {
    const char* name;
    Script script;
    std::string error;
  };
  const auto page = [](HeadersMessage m) { return [text = msg(m)](const GetHeadersMessage&) { return text; }; };
  const auto blocks_of = [](const Chain& c) {
    return [c](const GetBlockMessage& r) { return serve_blocks_of(c, r); };
  };
  const std::vector<Case> cases = {
      {"page does not chain", {5, page(broken), blocks_of(remote)},
       "headers prev_hash mismatch at height=4: expected=" + block_hash_hex(remote.blocks[3].header)},
      {"another genesis", {5, page(foreign_genesis), blocks_of(remote)},
       "common ancestor hash uyuşmuyor: height=0 local=" + genesis_hash + " remote=" + std::string(64, 'a')},
      {"block is not its header's", {5, page(page_of(remote, 2)), blocks_of(other)},
       "downloaded block hash mismatch at height=3: expected=" + block_hash_hex(remote.blocks[3].header) +
           " got=" + block_hash_hex(other.blocks[3].header)},
      {"block follows another parent", {5, page(swapped_prev), [&](const GetBlockMessage& r) {
                                          return serve_blocks_of(r.height == 4 ? other : remote, r);
                                        }},
       "downloaded branch prev_hash mismatch at height=4: expected=" + block_hash_hex(remote.blocks[3].header) +
           " got=" + block_hash_hex(other.blocks[3].header)},
      {"block reply fails its checks", {5, page(page_of(remote, 2)),
                                        [](const GetBlockMessage& r) {
                                          return msg(BlockMessage{kMagic, r.height, "x", 0, std::nullopt});
                                        }},
       "block data missing"},
      {"garbage reply", {5, page(page_of(remote, 2)), [](const GetBlockMessage&) { return std::string("nope"); }},
       "response parse failed: "},
      {"header hash misses its difficulty", {5, page(claims_more), blocks_of(remote)},
       "headers proof of work invalid at height=3: difficulty=250 hash=" + block_hash_hex(remote.blocks[3].header)},
      {"block misses its own proof of work", {5, page(unmined_page), [&](const GetBlockMessage& r) {
                                                return r.height == 3 ? block_reply(unmined) : serve_blocks_of(remote, r);
                                              }},
       "downloaded block proof of work invalid at height=3: difficulty=250 hash=" + block_hash_hex(unmined.header)},
      {"the first bad block in height order decides", {5, page(page_of(remote, 2)), [&](const GetBlockMessage& r) {
                                                          // Height 5 fails at once, height 4 only later.
                                                          if (r.height == 5) return std::string("nope");
                                                          if (r.height == 4) {
                                                            std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                                            return serve_blocks_of(other, r);
                                                          }
                                                          return serve_blocks_of(remote, r);
                                                        }},
       "downloaded block hash mismatch at height=4: expected=" + block_hash_hex(remote.blocks[4].header)},
  };
  for (const Case& c : cases) {
    // One block after another, then several at once: the same first failure.
    std::optional<std::string> sequential_error;
    for (const std::size_t parallel : {std::size_t{1}, std::size_t{8}}) {
      Local local;
      ASSERT_TRUE(save_chain(base, local.chain()));
      const std::string before = file_bytes(local.chain());
      FakePeer peer = scripted(c.script);
      auto result = run_async(sync_with_peer(peer.address(), local.chain(), local.mempool(), local.orphans(),
                                             SyncOptions{parallel}));
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
      if (sequential_error) {
        EXPECT_EQ(result.error(), *sequential_error) << c.name;
      }
      sequential_error = result.error();
      EXPECT_EQ(file_bytes(local.chain()), before) << c.name;
      EXPECT_FALSE(std::filesystem::exists(local.mempool())) << c.name;
    }
  }
}

TEST(SyncTest, ClaimedWorkOnlyBuysADownloadForkChoiceStillWeighsTheBlocks) {
  const Chain base = make_chain(2, miner, kExactWork);
  const Chain ours = extended(base, 3, miner, kExactWork);  // 3 * 16 above the base
  const Chain lighter = lucky_extended(base, 2, rival);     // 2 * 23, claimed 2 * 128
  const HeadersMessage inflated = overstated_page(lighter, 2);
  Local local;
  ASSERT_TRUE(save_chain(ours, local.chain()));
  const std::string before = file_bytes(local.chain());
  FakePeer peer = scripted({4, [text = msg(inflated)](const GetHeadersMessage&) { return text; },
                            [&](const GetBlockMessage& r) { return serve_blocks_of(lighter, r); }});
  auto result = sync_with_fake(peer, local);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->adopted);
  EXPECT_EQ(result->downloaded_blocks, 2u);
  EXPECT_EQ(result->local_after, 5u);
  EXPECT_EQ(result->ancestor, 2u);
  EXPECT_EQ(file_bytes(local.chain()), before);
  EXPECT_FALSE(std::filesystem::exists(local.mempool()));
}

TEST(SyncTest, APeerWhoseBlocksDoNotDeliverTheWorkItClaimedIsNamedForAPenalty) {
  const Chain base = make_chain(2, miner, kExactWork);
  const Chain ours = extended(base, 3, miner, kExactWork);
  const Chain lighter = lucky_extended(base, 2, rival);  // heights 3, 4
  const Chain longer = extended(base, 4, rival);         // heights 3..6
  const HeadersMessage honest = page_of(lighter, 2);
  const HeadersMessage inflated = overstated_page(lighter, 2);
  const auto penalty_at = [&](std::size_t i) {
    return fmt::format("sync blocks do not deliver the claimed work: height={} claimed={} delivered={}",
                       inflated.headers[i].height, u128_to_string(inflated.headers[i].cumulative_work),
                       u128_to_string(honest.headers[i].cumulative_work));
  };
  const auto page = [](HeadersMessage m) { return [text = msg(m)](const GetHeadersMessage&) { return text; }; };
  const auto blocks_of = [](const Chain& c) {
    return [c](const GetBlockMessage& r) { return serve_blocks_of(c, r); };
  };
  struct Case {
    const char* name;
    const Chain& local;
    Script script;
    bool succeeds;
    std::optional<std::string> penalty;
  };
  const std::vector<Case> cases = {
      // Claims the blocks bear out: no penalty.
      {"an honest longer chain", base, {6, page(page_of(longer, 2)), blocks_of(longer)}, true, std::nullopt},
      {"an honest lighter chain", ours, {4, page(honest), blocks_of(lighter)}, true, std::nullopt},
      // More claimed than the blocks' own headers make: a lie, however the run ends.
      {"inflated claims, not adopted", ours, {4, page(inflated), blocks_of(lighter)}, true, penalty_at(1)},
      {"inflated claims, then a bad block", ours,
       {4, page(inflated),
        [&](const GetBlockMessage& r) { return r.height == 4 ? std::string("nope") : serve_blocks_of(lighter, r); }},
       false, penalty_at(0)},
      {"inflated claims, no block kept", ours, {4, page(inflated), [](const GetBlockMessage&) { return std::string("nope"); }},
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    Local local;
    ASSERT_TRUE(save_chain(c.local, local.chain()));
    FakePeer peer = scripted(c.script);
    SyncVerdict verdict = run_async(
        sync_with_peer_judged(peer.address(), local.chain(), local.mempool(), local.orphans(), SyncOptions{}));
    EXPECT_EQ(verdict.outcome.has_value(), c.succeeds) << c.name;
    EXPECT_EQ(verdict.penalty, c.penalty) << c.name;
  }
}

// Claims are checked against the headers themselves before any block is
// asked for: the work up to the ancestor plus what each header's difficulty
// and hash give. More than that is a lie the peer is named for; less (or
// exactly that) is no lie.
TEST(SyncTest, AHeadersClaimBeyondItsOwnDifficultiesIsRefusedBeforeAnyBlockIsAskedFor) {
  const Chain base = make_chain(2, miner);
  const Chain remote = extended(base, 3, rival);  // heights 3..5
  const HeadersMessage honest = page_of(remote, 2);
  HeadersMessage late_lie = honest;
  late_lie.headers[2].cumulative_work += 1;  // one unit more than the headers give, at the last one
  HeadersMessage modest = honest;
  for (HeaderSyncEntry& e : modest.headers) e.cumulative_work -= 1;  // less than they give
  const auto lie_at = [&](const HeadersMessage& lying, std::size_t i) {
    return fmt::format("headers claim more work than their difficulties give: height={} claimed={} given={}",
                       lying.headers[i].height, u128_to_string(lying.headers[i].cumulative_work),
                       u128_to_string(honest.headers[i].cumulative_work));
  };
  const HeadersMessage inflated = inflated_page(remote, 2);
  struct Case {
    const char* name;
    const HeadersMessage& page;
    std::optional<std::string> lie;
  };
  const std::vector<Case> cases = {
      {"claims a thousand times the work", inflated, lie_at(inflated, 0)},
      {"one unit too much at the last header", late_lie, lie_at(late_lie, 2)},
      {"claims less than the headers give", modest, std::nullopt},
      {"honest claims", honest, std::nullopt},
  };
  for (const Case& c : cases) {
    Local local;
    ASSERT_TRUE(save_chain(base, local.chain()));
    FakePeer peer = scripted({5, [text = msg(c.page)](const GetHeadersMessage&) { return text; },
                              [&](const GetBlockMessage& r) { return serve_blocks_of(remote, r); }});
    SyncVerdict verdict = run_async(
        sync_with_peer_judged(peer.address(), local.chain(), local.mempool(), local.orphans(), SyncOptions{}));
    std::size_t block_requests = 0;
    for (const std::string& request : peer.requests()) {
      auto asked = deserialize_p2p_message(request);
      block_requests += asked && std::holds_alternative<GetBlockMessage>(asked->body);
    }
    EXPECT_EQ(verdict.penalty, c.lie) << c.name;
    if (c.lie) {
      ASSERT_FALSE(verdict.outcome) << c.name;
      EXPECT_EQ(verdict.outcome.error(), *c.lie) << c.name;
      EXPECT_TRUE(verdict.failed_by_peer) << c.name;
      EXPECT_EQ(block_requests, 0u) << c.name;
      EXPECT_FALSE(std::filesystem::exists(local.mempool())) << c.name;
    } else {
      ASSERT_TRUE(verdict.outcome) << c.name << ": " << verdict.outcome.error();
      EXPECT_TRUE(verdict.outcome->adopted) << c.name;
      EXPECT_EQ(block_requests, 3u) << c.name;
    }
  }
}

TEST(SyncTest, AReplyCountsAgainstTheMemoryCapAsSoonAsItsLengthIsRead) {
  const Chain base = make_chain(2, miner);
  const Chain remote = extended(base, 3, rival);
  const std::string page = msg(page_of(remote, 2));
  // Announces a reply larger than the whole cap, then sends nothing of it.
  FakePeer peer([&](FakePeer& fake, tcp::socket& s) {
    auto request = deserialize_p2p_message(fake.read_request(s));
    if (!request) return;
    if (std::holds_alternative<HelloMessage>(request->body)) {
      testing::send_bytes(s, frame_of(msg(HelloAckMessage{kMagic, 1, 5, std::nullopt})));
    } else if (std::holds_alternative<GetHeadersMessage>(request->body)) {
      testing::send_bytes(s, frame_of(page));
    } else {
      testing::send_bytes(s, testing::raw_frame(kMagic, 100'000, ""));
      testing::stay_silent(s);
    }
  });
  P2PPolicy policy;
  policy.max_sync_memory_bytes = 50'000;
  testing::ScopedP2PPolicy scoped(policy);
  Local local;
  ASSERT_TRUE(save_chain(base, local.chain()));
  const auto start = std::chrono::steady_clock::now();
  auto result = sync_with_fake(peer, local);
  ASSERT_FALSE(result);
  // Refused before its payload was waited for, not after the read time-out.
  EXPECT_EQ(result.error(),
            "sync branch refused: the blocks up to height=3 need more than max_sync_memory_bytes=50000 and do not "
            "outweigh the local chain");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(read_timeout_ms()));
}

TEST(SyncTest, AFullPageAsksForTheNextFromItsLastHeader) {
  // 2048 headers that chain (the peer made them up): the next page must
  // continue from the 2048th.
  const Chain base = make_chain(0, miner);
  HeadersMessage first;
  first.network_magic = kMagic;
  first.common_ancestor_hash = block_hash_hex(base.blocks[0].header);
  std::string prev = first.common_ancestor_hash;
  for (std::uint64_t h = 1; h <= 2048; ++h) {
    HeaderSyncEntry e{h, fmt::format("{:064x}", h), prev, 1, 1, static_cast<u128>(1000 + h)};
    prev = e.hash;
    first.heights.push_back(h);
    first.headers.push_back(e);
  }
  HeadersMessage restart;  // the peer has moved on and answers from genesis
  restart.network_magic = kMagic;
  restart.common_ancestor_hash = first.common_ancestor_hash;
  std::vector<GetHeadersMessage> asked;
  std::mutex mutex;
  FakePeer peer = scripted({2048,
                            [&](const GetHeadersMessage& r) {
                              std::lock_guard lock(mutex);
                              asked.push_back(r);
                              return msg(asked.size() == 1 ? first : restart);
                            },
                            [](const GetBlockMessage&) { return std::string(); }});
  Local local;
  ASSERT_TRUE(save_chain(base, local.chain()));
  auto result = sync_with_fake(peer, local);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("headers paging ancestor mismatch: expected {:064x}@2048 got {}@0", 2048,
                                        first.common_ancestor_hash));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].locator_hashes, std::vector<std::string>{first.common_ancestor_hash});
  EXPECT_EQ(asked[1].locator_hashes, std::vector<std::string>{fmt::format("{:064x}", 2048)});
  EXPECT_EQ(asked[1].max_headers, 2048u);
}

TEST(SyncTest, LocalChainAndTransportFailures) {
  Local local;
  auto missing = run_async(sync_with_peer("127.0.0.1:1", local.chain(), local.mempool(), local.orphans()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "local chain load failed: No such file or directory (os error 2)");
  ASSERT_TRUE(save_chain(make_chain(0, miner), local.chain()));
  auto refused = run_async(sync_with_peer("127.0.0.1:1", local.chain(), local.mempool(), local.orphans()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "hello failed: Connection refused");
  FakePeer pong(FakePeer::answering(frame_of(msg(PongMessage{kMagic, 1}))));
  auto not_ack = sync_with_fake(pong, local);
  ASSERT_FALSE(not_ack);
  EXPECT_EQ(not_ack.error(), "response is not helloack");
}

// What a failed run says of its peer: only what the peer did (a stall, a
// frame or reply it should not have sent, a wrong block) is held against
// it; a connection refused or closed, or another genesis, is not.
TEST(SyncTest, AFailedRunNamesThePeerOnlyForWhatItDid) {
  // Short for the reply that never comes; long enough for the fake peer's
  // other replies on a busy machine.
  P2PLimits limits;
  limits.read_timeout_ms = 2000;
  testing::ScopedP2PLimits scoped(limits);
  const Chain base = make_chain(2, miner);
  const Chain remote = extended(base, 3, rival);
  const Chain other = extended(base, 3, test_wallet("third"));
  HeadersMessage foreign_genesis = page_of(remote, 0);
  foreign_genesis.common_ancestor_hash = std::string(64, 'a');
  foreign_genesis.headers[0].prev_hash = std::string(64, 'a');
  const std::string page = msg(page_of(remote, 2));
  using BlockAnswer = std::function<void(tcp::socket&, const GetBlockMessage&)>;
  const BlockAnswer serve_remote = [&](tcp::socket& s, const GetBlockMessage& r) {
    testing::send_bytes(s, frame_of(serve_blocks_of(remote, r)));
  };
  struct Case {
    const char* name;
    std::string headers;  // the page answered to GetHeaders
    BlockAnswer block;    // what each GetBlock connection gets
    std::string error;    // how the run's error starts
    bool by_peer;
  };
  const std::vector<Case> cases = {
      {"a block reply that is no reply", page,
       [](tcp::socket& s, const GetBlockMessage&) { testing::send_bytes(s, frame_of("nope")); },
       "response parse failed: ", true},
      {"a block that is not its header's", page,
       [&](tcp::socket& s, const GetBlockMessage& r) { testing::send_bytes(s, frame_of(serve_blocks_of(other, r))); },
       "downloaded block hash mismatch at height=3", true},
      {"a block reply that never comes", page, [](tcp::socket& s, const GetBlockMessage&) { testing::stay_silent(s); },
       "getblock failed at height 3: p2p frame read timeout", true},
      {"a block reply larger than a frame may be", page,
       [](tcp::socket& s, const GetBlockMessage&) { testing::send_bytes(s, testing::raw_frame(kMagic, 4194305, "")); },
       "getblock failed at height 3: p2p frame payload too large", true},
      {"block connections closed before any reply, again and again", page,
       [](tcp::socket&, const GetBlockMessage&) {}, "getblock failed at height 3: ", false},
      {"another genesis", msg(foreign_genesis), serve_remote, "common ancestor hash uyuşmuyor", false},
  };
  for (const Case& c : cases) {
    FakePeer peer([&c](FakePeer& fake, tcp::socket& s) {
      auto request = deserialize_p2p_message(fake.read_request(s));
      if (!request) return;
      if (const auto* gb = std::get_if<GetBlockMessage>(&request->body)) return c.block(s, *gb);
      const Script script{5, [&c](const GetHeadersMessage&) { return c.headers; }, {}};
      testing::send_bytes(s, frame_of(scripted_reply(script, *request)));
    });
    Local local;
    ASSERT_TRUE(save_chain(base, local.chain()));
    SyncVerdict verdict = run_async(
        sync_with_peer_judged(peer.address(), local.chain(), local.mempool(), local.orphans(), SyncOptions{1}));
    ASSERT_FALSE(verdict.outcome) << c.name;
    EXPECT_TRUE(verdict.outcome.error().starts_with(c.error)) << c.name << ": " << verdict.outcome.error();
    EXPECT_EQ(verdict.failed_by_peer, c.by_peer) << c.name << ": " << verdict.outcome.error();
  }
  Local local;
  ASSERT_TRUE(save_chain(base, local.chain()));
  SyncVerdict refused =
      run_async(sync_with_peer_judged("127.0.0.1:1", local.chain(), local.mempool(), local.orphans(), SyncOptions{}));
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error(), "hello failed: Connection refused");
  EXPECT_FALSE(refused.failed_by_peer);
}

// Two syncs through one address share a serving node's share for it (the
// default max_connections_per_address, 8, given to loopback here): four
// block requests each fill it, and a place not given back yet refuses a
// request for a moment. Here the share is full when both start (idle
// connections of the same address, closed a moment later): the refused
// requests are made again, and both syncs succeed, round after round.
TEST(SyncTest, TwoSyncsThroughOneAddressBothSucceed) {
  testing::ScopedP2PPolicy share(&P2PPolicy::max_loopback_connections_per_address, 8);
  ScratchDir serving;
  const Chain remote = make_chain(150, miner);
  ASSERT_TRUE(save_chain(remote, serving / "chain.json"));
  ServingNode node(serving.path());
  const Chain genesis = make_chain(0, miner);
  const std::string ping = msg(PingMessage{kMagic, 7});
  for (int round = 0; round < 3; ++round) {
    boost::asio::io_context io;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 8; ++i) {
      idle.emplace_back(io).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), node.port()));
    }
    // Full once the node has taken them all: a ping is refused.
    for (int i = 0; i < 500 && testing::exchange(node.port(), ping).replied; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Local first;
    Local second;
    ASSERT_TRUE(save_chain(genesis, first.chain()));
    ASSERT_TRUE(save_chain(genesis, second.chain()));
    // Both on the node's runtime, the one runtime of the process.
    std::optional<Result<SyncResult>> other;
    std::thread beside([&] { other = sync_on(node, second); });
    std::thread frees([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      idle.clear();
    });
    auto result = sync_on(node, first);
    beside.join();
    frees.join();
    ASSERT_TRUE(result) << "round " << round << ": " << result.error();
    ASSERT_TRUE(*other) << "round " << round << ": " << other->error();
    EXPECT_EQ(result->local_after, 150u);
    EXPECT_EQ((*other)->local_after, 150u);
  }
}

// A peer that refuses a request's connection, or closes it before any
// reply, at first and then answers: the request is made again after a
// pause, and the run succeeds.
TEST(SyncTest, ARequestRefusedOrClosedBeforeAnyReplyIsMadeAgain) {
  const Chain base = make_chain(2, miner);
  const Chain remote = extended(base, 6, rival);
  const Script script{8, [text = msg(page_of(remote, 2))](const GetHeadersMessage&) { return text; },
                      [&](const GetBlockMessage& r) { return serve_blocks_of(remote, r); }};
  {
    // Nobody listens yet: the Hello's connection is refused; a moment
    // later the peer is there.
    const std::uint16_t port = testing::free_port();
    std::optional<FakePeer> peer;
    std::thread opens([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peer.emplace(
          [&](FakePeer& fake, tcp::socket& s) {
            auto request = deserialize_p2p_message(fake.read_request(s));
            if (request) testing::send_bytes(s, frame_of(scripted_reply(script, *request)));
          },
          "127.0.0.1", port);
    });
    Local local;
    ASSERT_TRUE(save_chain(base, local.chain()));
    auto result = run_async(sync_with_peer("127.0.0.1:" + std::to_string(port), local.chain(), local.mempool(),
                                           local.orphans()));
    opens.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->local_after, 8u);
  }
  {
    // The Hello's first connection and a block's are closed unread.
    std::atomic<int> seen{0};
    FakePeer peer([&](FakePeer& fake, tcp::socket& s) {
      const int n = ++seen;
      if (n == 1 || n == 4) return;
      auto request = deserialize_p2p_message(fake.read_request(s));
      if (request) testing::send_bytes(s, frame_of(scripted_reply(script, *request)));
    });
    Local local;
    ASSERT_TRUE(save_chain(base, local.chain()));
    auto result = sync_with_fake(peer, local);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->local_after, 8u);
    EXPECT_EQ(seen.load(), 2 + 1 + 6 + 1);  // Hello twice, GetHeaders, six blocks, one of them twice
  }
}

// ---- the bootstrap task

TEST(BootstrapTest, RecordsItsPeersAndLogsWhatEachAttemptChanged) {
  ScratchDir serving;
  ASSERT_TRUE(save_chain(make_chain(3, miner), serving / "chain.json"));
  ServingNode node(serving.path());
  Local local;
  ASSERT_TRUE(save_chain(make_chain(0, miner), local.chain()));
  const std::string unreachable = "127.0.0.1:1";
  const auto known = local.dir / "known_peers.json";
  ASSERT_TRUE(save_known_peers({unreachable, "192.0.2.3:9"}, known));
  testing::ScopedEnv log_dir("QELN_LOG_DIR", local.dir.path().c_str());

  BootstrapSyncContext ctx;
  ctx.bootstrap_peers = {node.address(), unreachable};
  ctx.chain_path = local.chain();
  ctx.mempool_path = local.mempool();
  ctx.orphans_path = local.orphans();
  ctx.known_peers_path = known.string();
  node.spawn(run_bootstrap_sync(std::move(ctx), std::chrono::milliseconds(50)));
  const auto log = local.dir / "node.log";
  std::string text;
  // Two passes: the unreachable peer fails in each (its refused Hello made
  // again three times first).
  for (int i = 0; i < 1000; ++i) {
    text = file_bytes(log);
    const auto first = text.find("sync failed");
    if (first != std::string::npos && text.find("sync failed", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find("[bootstrap-sync] sync ok | peer=" + node.address() +
                      " local_before=0 local_after=3 adopted=true downloaded_blocks=3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[bootstrap-sync] sync failed | peer=127.0.0.1:1 err=hello failed: Connection refused\n"),
            std::string::npos)
      << text;
  // The second pass found the same tip: nothing to log for that peer.
  EXPECT_EQ(text.find("sync ok", text.find("sync ok") + 1), std::string::npos) << text;
  EXPECT_EQ(*load_known_peers(known), (std::vector<std::string>{unreachable, "192.0.2.3:9", node.address()}));
}

TEST(BootstrapTest, APeerWhoseBlocksDoNotDeliverItsClaimIsPenalizedAndThenLeftAlone) {
  const Chain base = make_chain(2, miner, kExactWork);
  const Chain ours = extended(base, 3, miner, kExactWork);
  const Chain lighter = lucky_extended(base, 2, rival);
  const HeadersMessage inflated = overstated_page(lighter, 2);
  FakePeer liar(
      [script = Script{4, [text = msg(inflated)](const GetHeadersMessage&) { return text; },
                       [&](const GetBlockMessage& r) { return serve_blocks_of(lighter, r); }}](FakePeer& fake,
                                                                                                tcp::socket& s) {
        auto request = deserialize_p2p_message(fake.read_request(s));
        if (!request) return;
        std::string reply = msg(HelloAckMessage{kMagic, 1, script.height, std::nullopt});
        if (const auto* gh = std::get_if<GetHeadersMessage>(&request->body)) reply = script.headers(*gh);
        if (const auto* gb = std::get_if<GetBlockMessage>(&request->body)) reply = script.block(*gb);
        testing::send_bytes(s, frame_of(reply));
      },
      "127.0.0.7");
  P2PLimits limits;
  limits.bad_peer_ban_threshold = -1;  // one penalty bans
  testing::ScopedP2PLimits scoped(limits);
  ScratchDir serving;
  ASSERT_TRUE(save_chain(ours, serving / "chain.json"));
  ServingNode node(serving.path());
  Local local;
  ASSERT_TRUE(save_chain(ours, local.chain()));
  testing::ScopedEnv log_dir("QELN_LOG_DIR", local.dir.path().c_str());
  const auto reputation_file = local.dir / "peer_reputation.json";
  SharedPeerReputation reputation;
  BootstrapSyncContext ctx{{liar.address()}, local.chain(), local.mempool(), local.orphans(),
                           (local.dir / "known_peers.json").string(), reputation, reputation_file.string()};
  node.spawn(run_bootstrap_sync(std::move(ctx), std::chrono::milliseconds(50)));
  const auto log = local.dir / "node.log";
  std::string text;
  for (int i = 0; i < 250 && text.find("sync skipped") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = file_bytes(log);
  }
  // The first pass downloaded what the claim bought, the second left the
  // banned peer alone.
  EXPECT_NE(text.find("[bootstrap-sync] sync ok | peer=" + liar.address() +
                      " local_before=5 local_after=5 adopted=false downloaded_blocks=2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[bootstrap-sync] sync skipped | peer=" + liar.address() + " reason=banned\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(reputation.with_store([](PeerReputationStore& store) { return is_peer_banned(store, "127.0.0.7"); }));
  std::optional<PeerReputationStore> saved;
  for (int i = 0; i < 250 && !(saved && is_peer_banned(*saved, "127.0.0.7")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto loaded = load_peer_reputation(reputation_file);
    if (loaded) saved = std::move(*loaded);
  }
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->scores.at("127.0.0.7"), -1);
  EXPECT_TRUE(is_peer_banned(*saved, "127.0.0.7"));
}

// A bootstrap task's files in a scratch folder, starting from `start`, its
// log there, and the listener's reputation store.
struct BootstrapFiles {
  explicit BootstrapFiles(const Chain& start) : log_dir("QELN_LOG_DIR", local.dir.path().c_str()) {
    if (!save_chain(start, local.chain())) throw std::runtime_error("BootstrapFiles");
  }
  BootstrapSyncContext context(std::vector<std::string> peers) const {
    return BootstrapSyncContext{std::move(peers),
                                local.chain(),
                                local.mempool(),
                                local.orphans(),
                                (local.dir / "known_peers.json").string(),
                                reputation,
                                (local.dir / "peer_reputation.json").string()};
  }
  std::string log() const { return file_bytes(local.dir / "node.log"); }
  // Whether the chain file holds `chain` within `limit` from `since`.
  bool reaches(const Chain& chain, std::chrono::steady_clock::time_point since, std::chrono::seconds limit) const {
    while (std::chrono::steady_clock::now() - since < limit) {
      auto loaded = load_chain(local.chain());
      if (loaded && *loaded == chain) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Local local;
  testing::ScopedEnv log_dir;
  SharedPeerReputation reputation;
};

// Two bootstrap peers: the first serves a heavier chain but answers each
// block request just inside both frame deadlines, the second a longer
// chain at once. The slow peer's attempt ends at the pace, the honest
// peer's chain is adopted in its turn, and the slow peer's failures, pass
// after pass, ban it.
TEST(BootstrapTest, ASlowPeerEndsAtThePaceLeavesTheNextItsTurnAndIsBannedForFailingAgain) {
  P2PLimits limits;
  limits.read_timeout_ms = 1500;  // a window of 6 s
  limits.bad_peer_ban_threshold = -2;
  testing::ScopedP2PLimits scoped_limits(limits);
  testing::ScopedP2PPolicy scoped_pace(&P2PPolicy::min_sync_bytes_per_second, 32 * 1024);
  const Chain base = make_chain(2, miner);
  const Chain heavier = extended(base, 300, rival);
  const Chain honest_chain = extended(base, 12, test_wallet("honest"));
  const Script script{302, [text = msg(page_of(heavier, 2))](const GetHeadersMessage&) { return text; },
                      [&](const GetBlockMessage& r) { return serve_blocks_of(heavier, r); }};
  FakePeer slow(
      [&](FakePeer& fake, tcp::socket& s) {
        auto request = deserialize_p2p_message(fake.read_request(s));
        if (!request) return;
        const std::string frame = frame_of(scripted_reply(script, *request));
        if (!std::holds_alternative<GetBlockMessage>(request->body)) return testing::send_bytes(s, frame);
        // The header, then the payload, each 900 ms into its 1.5 s (a
        // margin a busy machine keeps).
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        testing::send_bytes(s, std::string_view(frame).substr(0, 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        testing::send_bytes(s, std::string_view(frame).substr(8));
      },
      "127.0.0.8");
  ScratchDir serving;
  ASSERT_TRUE(save_chain(honest_chain, serving / "chain.json"));
  ServingNode honest(serving.path());
  BootstrapFiles files(base);
  SharedPeerReputation reputation = files.reputation;
  const auto started = std::chrono::steady_clock::now();
  honest.spawn(run_bootstrap_sync(files.context({slow.address(), honest.address()}), std::chrono::milliseconds(50)));
  // The honest chain within a bound, though the slow peer comes first (one
  // block after another at its pace, its 300 would take a minute and more).
  ASSERT_TRUE(files.reaches(honest_chain, started, std::chrono::seconds(30))) << files.log();
  const std::string skipped = "[bootstrap-sync] sync skipped | peer=" + slow.address() + " reason=banned\n";
  std::string text;
  while (text.find(skipped) == std::string::npos && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = files.log();
  }
  EXPECT_NE(text.find(skipped), std::string::npos) << text;
  EXPECT_NE(text.find("[bootstrap-sync] sync failed | peer=" + slow.address() + " err=sync too slow: "),
            std::string::npos)
      << text;
  EXPECT_TRUE(reputation.check_banned(outbound_peer_key(slow.address())));
  EXPECT_FALSE(reputation.check_banned(outbound_peer_key(honest.address())));
  // The slow chain, heavier, was never taken.
  EXPECT_TRUE(files.reaches(honest_chain, std::chrono::steady_clock::now(), std::chrono::seconds(1)));
}

// A peer behind a slow link sends every reply at a steady 8 kB/s: its page
// of headers takes several read time-outs, each block a fraction of one.
// It is synced from, scored well and never banned.
TEST(BootstrapTest, APeerBehindASlowLinkSyncsAndIsNotBanned) {
  P2PLimits limits;
  limits.read_timeout_ms = 1000;
  testing::ScopedP2PLimits scoped_limits(limits);
  const Chain base = make_chain(2, miner);
  const Chain remote = extended(base, 120, rival);
  const Script script{122, [text = msg(page_of(remote, 2))](const GetHeadersMessage&) { return text; },
                      [&](const GetBlockMessage& r) { return serve_blocks_of(remote, r); }};
  ASSERT_GT(frame_of(script.headers({})).size(), 20'000u);  // over two read time-outs at 8 kB/s
  FakePeer slow(
      [&](FakePeer& fake, tcp::socket& s) {
        auto request = deserialize_p2p_message(fake.read_request(s));
        if (request) testing::send_paced(s, frame_of(scripted_reply(script, *request)), 8'000);
      },
      "127.0.0.11");
  ScratchDir host_dir;  // a runtime for the task
  ASSERT_TRUE(save_chain(base, host_dir / "chain.json"));
  ServingNode host(host_dir.path());
  BootstrapFiles files(base);
  host.spawn(run_bootstrap_sync(files.context({slow.address()}), std::chrono::milliseconds(50)));
  ASSERT_TRUE(files.reaches(remote, std::chrono::steady_clock::now(), std::chrono::seconds(30))) << files.log();
  EXPECT_EQ(files.log().find("sync failed"), std::string::npos) << files.log();
  SharedPeerReputation reputation = files.reputation;
  // Scored once its attempt has been logged, a moment after the chain file.
  const auto score = [&] {
    return reputation.with_store([](PeerReputationStore& store) { return store.scores["127.0.0.11"]; });
  };
  for (int i = 0; i < 200 && score() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(score(), 0);
  EXPECT_FALSE(reputation.check_banned(outbound_peer_key(slow.address())));
}

// Two bootstrap peers: the first a tarpit that sends its headers at once
// and each block a while later, fast enough for every deadline and the
// pace, so that its long branch would take a minute; the second an honest
// peer with a heavier chain. The tarpit's turn ends with what it delivered
// by then adopted, and the honest peer is asked right after it.
TEST(BootstrapTest, ATarpitKeepsItsTurnOnlyAndTheNextPeerIsAskedAfterIt) {
  const Chain base = make_chain(2, miner, kExactWork);
  const Chain tarpit_chain = extended(base, 300, rival, kExactWork);
  const Chain honest_chain = extended(base, 20, test_wallet("honest"), kExactWork);
  const Script script{302, [text = msg(page_of(tarpit_chain, 2))](const GetHeadersMessage&) { return text; },
                      [&](const GetBlockMessage& r) { return serve_blocks_of(tarpit_chain, r); }};
  FakePeer tarpit(
      [&](FakePeer& fake, tcp::socket& s) {
        auto request = deserialize_p2p_message(fake.read_request(s));
        if (!request) return;
        if (std::holds_alternative<GetBlockMessage>(request->body)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        testing::send_bytes(s, frame_of(scripted_reply(script, *request)));
      },
      "127.0.0.12");
  ScratchDir serving;
  ASSERT_TRUE(save_chain(honest_chain, serving / "chain.json"));
  ServingNode honest(serving.path());
  BootstrapFiles files(base);
  const auto turn = std::chrono::milliseconds(2500);
  const auto started = std::chrono::steady_clock::now();
  honest.spawn(
      run_bootstrap_sync(files.context({tarpit.address(), honest.address()}), std::chrono::milliseconds(50), turn));
  // The honest chain within a few turns (the tarpit's branch would take a
  // minute at its pace).
  ASSERT_TRUE(files.reaches(honest_chain, started, std::chrono::seconds(15))) << files.log();
  // Its first turn kept what it had delivered; its next, lighter than the
  // honest chain by then, kept nothing. Neither is the tarpit's fault.
  const std::string again =
      "[bootstrap-sync] sync failed | peer=" + tarpit.address() + " err=sync turn over after 2500 ms at height=";
  std::string log;
  while (log.find(again) == std::string::npos && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = files.log();
  }
  const std::size_t first = log.find("[bootstrap-sync] sync ok | peer=" + tarpit.address() + " local_before=2 ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.substr(first, log.find('\n', first) - first).find(" adopted=true "), std::string::npos) << log;
  EXPECT_NE(log.find(again), std::string::npos) << log;
  SharedPeerReputation reputation = files.reputation;
  EXPECT_FALSE(reputation.check_banned(outbound_peer_key(tarpit.address())));
  EXPECT_TRUE(files.reaches(honest_chain, std::chrono::steady_clock::now(), std::chrono::seconds(1)));
}

TEST(BootstrapTest, AnEmptyListEndsAtOnce) {
  ScratchDir dir;
  BootstrapSyncContext ctx;
  ctx.chain_path = "c";
  ctx.mempool_path = "m";
  ctx.orphans_path = "o";
  ctx.known_peers_path = (dir / "k.json").string();
  run_async(run_bootstrap_sync(std::move(ctx)));
  EXPECT_FALSE(std::filesystem::exists(dir / "k.json"));
}

}  // namespace
}  // namespace qeln::p2p
