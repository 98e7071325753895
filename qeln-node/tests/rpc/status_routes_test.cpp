// Chain status and mempool queries against real files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "chain_owner.h"
#include "chain_files.h"
#include "ledger/block.h"
#include "ledger/clock.h"
#include "ledger/file_watch.h"
#include "ledger/json.h"
#include "ledger/transaction.h"
#include "p2p/shared_mempool.h"
#include "rpc/status_routes.h"

namespace qeln {
namespace {

using testing::DataFiles;
using testing::make_chain;
using testing::payment;
using testing::test_wallet;

// Gives the heights in the order the reply lists its rows, so a caller can check order and
// selection at once. Each lookup is dereferenced unchecked, so the reply must hold a "blocks"
// array whose rows each have an unsigned "height"; an error reply does not fit.
std::vector<std::uint64_t> heights_of(const std::string& reply) {
  const auto v = json::parse<json::Value>(reply);
  std::vector<std::uint64_t> heights;
  for (const json::Value& row : *v->find("blocks")->get_if<json::Value::Array>()) {
    heights.push_back(*row.find("height")->get_if<std::uint64_t>());
  }
  return heights;
}

TEST(StatusRoutes, GenesisChainWithNoPeersOrMempool) {
  DataFiles f;
  const Chain chain = chain_from_genesis(build_genesis_block());
  f.save(chain);
  const std::string tip = block_hash_hex(chain.blocks[0].header);
  // The doubled braces are fmt's escape for literal ones; only the tip hash is filled in.
  // Comparing the whole text pins the member order and number format too, not just the values.
  EXPECT_EQ(handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool),
            fmt::format("{{\"height\":0,\"tip_hash\":\"{}\",\"cumulative_work\":16,\"circulating_supply\":"
                        "100000000000000,\"utxo_count\":1,\"peer_count\":0,\"mempool_size\":0}}",
                        tip));
  EXPECT_EQ(handle_height(qeln::testing::test_chains(), f.chain), "{\"height\":0}");
  // The percentage is supply over maximum: 100000000000000 / 10000000000000000 is 0.01, shown as
  // 1.00000000 with eight decimals.
  EXPECT_EQ(handle_supply(qeln::testing::test_chains(), f.chain),
            "{\"circulating_supply\":100000000000000,\"max_supply\":10000000000000000,\"supply_percent\":1.00000000}");
  // Ten blocks are asked for and the chain has one, so the list is simply shorter.
  EXPECT_EQ(handle_recent_blocks(qeln::testing::test_chains(), f.chain, 10),
            "{\"blocks\":[" + block_summary_json(chain.blocks[0]) + "]}");
  EXPECT_EQ(block_summary_json(chain.blocks[0]),
            fmt::format("{{\"height\":0,\"hash\":\"{}\",\"tx_count\":1,\"difficulty\":4,\"timestamp\":{}}}", tip,
                        chain.blocks[0].header.timestamp));
  // This test saved only a chain. The peer list, the pool size and the pool list answer as empty,
  // while the lookup of a single txid reports the absent mempool with an error of its own,
  // different from the one for a txid that a loaded pool lacks.
  EXPECT_EQ(handle_peers(f.peers), "{\"peer_count\":0,\"peers\":[]}");
  EXPECT_EQ(handle_mempool_size(f.mempool), "{\"mempool_size\":0}");
  EXPECT_EQ(handle_mempool_txs(f.mempool), "{\"mempool_size\":0,\"transactions\":[]}");
  EXPECT_EQ(handle_mempool_tx(f.mempool, "ab"), "{\"error\":\"mempool not found\",\"txid\":\"ab\"}");
}

TEST(StatusRoutes, RecentBlocksAreTheNewestTenOldestFirst) {
  DataFiles f;
  // The chain has 25 blocks, the genesis block at height 0 and 24 mined onto it, so the newest ten
  // run from 24 - 10 + 1 = 15 to 24.
  const Chain chain = make_chain(24, test_wallet("miner"));
  f.save(chain);
  EXPECT_EQ(heights_of(handle_recent_blocks(qeln::testing::test_chains(), f.chain, 10)),
            (std::vector<std::uint64_t>{15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
  const auto status =
      json::parse<json::Value>(handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool));
  EXPECT_EQ(*status->find("height")->get_if<std::uint64_t>(), 24u);
  EXPECT_EQ(*status->find("tip_hash")->get_if<std::string>(), block_hash_hex(chain.blocks[24].header));
  // The helper lists the newest block first, the reverse of the order in the route's reply. A
  // change to either order has to keep the other in step.
  EXPECT_EQ(collect_block_summaries(chain.blocks, 3).front(), block_summary_json(chain.blocks[24]));
  // A limit above the chain's length is cut to the 25 blocks there are.
  EXPECT_EQ(collect_block_summaries(chain.blocks, 100).size(), 25u);
}

// The values cover zero, padding of a short fraction, the smallest step of eight decimals and a
// large whole number. 1e-8 and 100000000.0 would show a slip into exponent notation, which the
// replies must not contain.
TEST(StatusRoutes, EightDecimalAmounts) {
  EXPECT_EQ(fixed_eight_decimals(0.0), "0.00000000");
  EXPECT_EQ(fixed_eight_decimals(5.0), "5.00000000");
  EXPECT_EQ(fixed_eight_decimals(0.6388716), "0.63887160");
  EXPECT_EQ(fixed_eight_decimals(1e-8), "0.00000001");
  EXPECT_EQ(fixed_eight_decimals(100000000.0), "100000000.00000000");
}

TEST(StatusRoutes, PeersAreListedInFileOrderAndEscaped) {
  DataFiles f;
  // The addresses are deliberately out of sorted order, so a handler that sorted them would fail.
  // The middle one carries a quote and a backslash, which must come back escaped for the reply to
  // stay valid JSON.
  f.save_peers({"10.0.0.2:28333", "a\"b\\c:1", "10.0.0.1:28333"});
  EXPECT_EQ(handle_peers(f.peers), "{\"peer_count\":3,\"peers\":[\"10.0.0.2:28333\",\"a\\\"b\\\\c:1\",\"10.0.0.1:28333\"]}");
  // A peer file that does not parse counts as no peers, not as an error reply.
  testing::put_file_bytes(f.peers, "{not json");
  EXPECT_EQ(handle_peers(f.peers), "{\"peer_count\":0,\"peers\":[]}");
}

TEST(StatusRoutes, MempoolRowsLookupsAndCounts) {
  DataFiles f;
  f.save(chain_from_genesis(build_genesis_block()));
  // Two outputs tell the two amounts apart: a row in the list shows the first output alone,
  // 500000000 or 5.00000000, while the single lookup below adds them up to 800000000.
  const Transaction tx = payment({500000000, 300000000});
  const std::string id = compute_txid_hex(tx);
  f.save_pool({{id, tx}});
  const std::string row = fmt::format(
      "{{\n  \"txid\":\"{}\",\n  \"amount_satoshi\":500000000,\n  \"amount_qeln\":5.00000000,\n  \"status\":\"Pending\"\n}}",
      id);
  EXPECT_EQ(handle_mempool_txs(f.mempool), "{\"mempool_size\":1,\"transactions\":[" + row + "]}");
  EXPECT_EQ(handle_mempool_size(f.mempool), "{\"mempool_size\":1}");
  EXPECT_EQ(*json::parse<json::Value>(handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool))
                 ->find("mempool_size")
                 ->get_if<std::uint64_t>(),
            1u);

  struct Case {
    std::string txid;
    std::string reply;
  };
  // Txids are matched exactly as written: the upper-case form of a pooled id is not found, and the
  // error echoes the text as it was asked for.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {id, fmt::format("{{\"txid\":\"{}\",\"inputs\":1,\"outputs\":2,\"total_output\":800000000}}", id)},
      {upper, fmt::format("{{\"error\":\"mempool tx not found\",\"txid\":\"{}\"}}", upper)},
      {"", "{\"error\":\"mempool tx not found\",\"txid\":\"\"}"},
      {"a\\b\"c", "{\"error\":\"mempool tx not found\",\"txid\":\"a\\\\b\\\"c\"}"},
  };
  // The last case also shows that the caller's text is escaped before it is echoed, so a quote or
  // backslash in it cannot end the JSON string early.
  for (const Case& c : cases) EXPECT_EQ(handle_mempool_tx(f.mempool, c.txid), c.reply);

  // A transaction without outputs shows an amount of 0.
  f.save_pool({{"k", payment({})}});
  EXPECT_NE(handle_mempool_txs(f.mempool).find("\"amount_satoshi\":0,\n  \"amount_qeln\":0.00000000"),
            std::string::npos);
}

TEST(StatusRoutes, UnloadableChainGivesTheChainErrorOnEveryChainRoute) {
  DataFiles f;
  // The text is valid JSON but holds no blocks, so the failure comes from loading it as a chain
  // and not from the parser.
  f.break_chain("{\"blocks\":[]}");
  for (const std::string& reply :
       {handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool),
        handle_height(qeln::testing::test_chains(), f.chain), handle_supply(qeln::testing::test_chains(), f.chain),
        handle_recent_blocks(qeln::testing::test_chains(), f.chain, 10)}) {
    const auto v = json::parse<json::Value>(reply);
    ASSERT_TRUE(v) << reply;
    const std::string error = *v->find("error")->get_if<std::string>();
    EXPECT_TRUE(error.starts_with("chain load failed: ")) << error;
    // The error stands alone: no height, supply or empty block list beside it that a client could
    // take for a real value.
    EXPECT_EQ(v->get_if<json::Value::Object>()->size(), 1u);
  }
  EXPECT_EQ(chain_load_failed_body("No such file or directory"),
            "{\"error\":\"chain load failed: No such file or directory\"}");
  EXPECT_EQ(chain_load_failed_body("bad \"quote\""), "{\"error\":\"chain load failed: bad \\\"quote\\\"\"}");
}

// The remembered status reply stands only while none of its three files has
// changed, and only for files that had been left alone for a second before
// they were read (a same-second rewrite could keep every stamp).
TEST(StatusRoutes, TheRememberedReplyLastsWhileItsFilesAreUnchanged) {
  DataFiles f;
  // Sets access and modification time ten seconds back, well beyond the one second a file must
  // have been left alone. The result is ignored, so a path with no file behind it is passed over.
  const auto settle = [](const std::string& path) {
    const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  };
  f.save(make_chain(2, test_wallet("miner")));
  f.save_peers({"127.0.0.1:1"});
  const std::string fresh = handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool);
  EXPECT_EQ(fresh, handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool));
  // The reply just made was correct but not kept, because its files were too young.
  // remembered_status only hands out a kept reply or nothing; making one is the work of
  // handle_status_remembered.
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), std::nullopt) << "files written just now";

  settle(f.chain);
  settle(f.peers);
  // The contents are the same but the files now look old, so this call makes the reply that is
  // kept from here on.
  EXPECT_EQ(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool), fresh);
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), fresh);
  // The kept reply belongs to the exact set of paths it was made from; one different path is
  // enough to withhold it.
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool + ".other"), std::nullopt) << "other files";

  // Any of the three changed: the reply is made again.
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"a transaction pooled", [&] { f.save_pool({{"k", payment({5})}}); }},
      {"a peer added", [&] { f.save_peers({"127.0.0.1:1", "127.0.0.1:2"}); }},
      {"a block mined", [&] { f.save(make_chain(3, test_wallet("miner"))); }},
  };
  // Each round runs through the same cycle: change one file, see the kept reply end, age the
  // files, make a new reply and see it kept. Without the ageing the new reply would not be
  // remembered and the next round would start from nothing. The comparison with handle_status
  // shows the new reply is built from the current files.
  for (const auto& c : changes) {
    c.change();
    EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), std::nullopt) << c.name;
    for (const std::string& path : {f.chain, f.peers, f.mempool}) settle(path);
    const std::string again = handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool);
    EXPECT_EQ(again, handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)) << c.name;
    EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), again) << c.name;
  }
  // The changes add up over the rounds, so the last reply shows all three: height 3, two peers and
  // one pooled transaction.
  const auto v = json::parse<json::Value>(*remembered_status(f.chain, f.peers, f.mempool));
  EXPECT_EQ(*v->find("height")->get_if<std::uint64_t>(), 3u);
  EXPECT_EQ(*v->find("peer_count")->get_if<std::uint64_t>(), 2u);
  EXPECT_EQ(*v->find("mempool_size")->get_if<std::uint64_t>(), 1u);
}

// Once a thread has checked the stamps it watches the files instead of
// stat-ing them: a change it did not make, on any thread, through a link or
// a linked folder, ends the reply there too before the next request.
TEST(StatusRoutes, EveryThreadSeesAChangeBeforeItAnswersAgain) {
  DataFiles f;
  // Stamps the link itself first and then what it leads to, since both take part here and a fresh
  // stamp on either would keep the reply from being remembered.
  const auto settle = [](const std::filesystem::path& path) {
    const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), past, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  };
  const auto height_of = [](const std::string& reply) {
    return *json::parse<json::Value>(reply)->find("height")->get_if<std::uint64_t>();
  };
  // chain.json -> linked/chain-a.json, with linked a linked folder.
  std::filesystem::create_directory(f.dir / "store");
  std::filesystem::create_directory_symlink(f.dir / "store", f.dir / "linked");
  const std::string a = (f.dir / "linked" / "chain-a.json").string();
  const std::string b = (f.dir / "store" / "chain-b.json").string();
  // The chains used in this test have heights 2, 4 and later 1, so the height in a reply tells
  // which file it was made from.
  ASSERT_TRUE(save_chain(make_chain(2, test_wallet("miner")), a));
  ASSERT_TRUE(save_chain(make_chain(4, test_wallet("miner")), b));
  std::filesystem::create_symlink("linked/chain-a.json", f.chain);
  for (const std::string& path : {a, b, f.chain}) settle(path);
  ASSERT_EQ(height_of(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)), 2u);

  // Each thread makes its own view current, waits for the change, and
  // answers once right after it.
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<bool> changed{false};
  // Each thread writes only its own slot, and the main thread reads them after the joins, so the
  // vectors need no lock.
  std::vector<std::optional<std::string>> before(kThreads), after(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The first call checks the stamps for this thread and its result is dropped; the second is
      // the one answered from the watch, which is the state the change has to break.
      remembered_status(f.chain, f.peers, f.mempool);
      before[i] = remembered_status(f.chain, f.peers, f.mempool);
      ready.fetch_add(1);
      while (!changed.load()) std::this_thread::yield();
      // Asked once, with no retry: a thread that needed a second request to notice the change
      // would fail here.
      after[i] = remembered_status(f.chain, f.peers, f.mempool);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // Another chain of the same age behind the same link name.
  std::filesystem::create_symlink("linked/chain-b-link", f.dir / "next");
  // The new path runs chain.json, linked/chain-b-link, then ../store/chain-b.json. A relative
  // target is resolved from the folder that really holds the link, here store, so it ends at the
  // chain of height 4.
  std::filesystem::create_symlink("../store/chain-b.json", f.dir / "store" / "chain-b-link");
  settle(f.dir / "store" / "chain-b-link");
  // The rename puts the new link in place of the old one in a single step, so no thread can find
  // the chain missing in between. The flag is set only afterwards, so whoever sees it asks after
  // the change.
  std::filesystem::rename(f.dir / "next", f.chain);
  changed.store(true);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(before[i]) << "thread " << i;
    EXPECT_EQ(height_of(*before[i]), 2u) << "thread " << i;
    EXPECT_EQ(after[i], std::nullopt) << "thread " << i;
  }
  // The link now at this path was never aged, so without this the next reply would be made but not
  // kept.
  settle(f.chain);
  EXPECT_EQ(height_of(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)), 4u);
  EXPECT_EQ(height_of(*remembered_status(f.chain, f.peers, f.mempool)), 4u);

  // The linked folder pointed at another store with an older chain in it.
  std::filesystem::create_directory(f.dir / "store2");
  // The second store repeats the file names of the first, so the same chain.json link will lead to
  // height 1 once the folder link is switched.
  ASSERT_TRUE(save_chain(make_chain(1, test_wallet("miner")), (f.dir / "store2" / "chain-b.json").string()));
  std::filesystem::create_symlink("../store2/chain-b.json", f.dir / "store2" / "chain-b-link");
  for (const char* name : {"chain-b.json", "chain-b-link"}) settle(f.dir / "store2" / name);
  std::filesystem::create_directory_symlink(f.dir / "store2", f.dir / "next");
  settle(f.dir / "next");
  // Creating the new store and link beside the watched path does not end the reply; only a change
  // along the path itself does.
  ASSERT_EQ(height_of(*remembered_status(f.chain, f.peers, f.mempool)), 4u);
  // Only the folder link is replaced. chain.json and everything in the first store stay untouched,
  // and the new link and files were aged beforehand, so watching the chain file alone would miss
  // this.
  std::filesystem::rename(f.dir / "next", f.dir / "linked");
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), std::nullopt);
  EXPECT_EQ(height_of(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)), 1u);
}

// While threads answer from the remembered reply, blocks are saved and the
// reply made again: no answer asked for after a save shows the chain before.
TEST(StatusRoutes, NoThreadAnswersFromTheChainBeforeASave) {
  DataFiles f;
  const auto settle_all = [&f] {
    const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    for (const std::string& path : {f.chain, f.peers, f.mempool}) ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  };
  const auto height_of = [](const std::string& reply) {
    return *json::parse<json::Value>(reply)->find("height")->get_if<std::uint64_t>();
  };
  f.save(make_chain(1, test_wallet("miner")));
  settle_all();
  handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool);

  constexpr int kThreads = 4;
  constexpr std::uint64_t kLast = 5;
  std::atomic<std::uint64_t> saved{1};  // the height on disk, stored once the save returned
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        // The height must be read before the reply is asked for. Suppose 3 is on disk: if height 4
        // is saved in between, a reply of 4 passes against 3. Read afterwards, the 4 would be held
        // against a reply of 3 that was right when given.
        const std::uint64_t at_least = saved.load();
        const auto reply = remembered_status(f.chain, f.peers, f.mempool);
        // Between a save and the remade reply there is nothing to hand out; that is not a stale
        // answer and is not counted.
        if (!reply) continue;
        answered.fetch_add(1);
        if (height_of(*reply) < at_least) stale.fetch_add(1);
      }
    });
  }
  for (std::uint64_t height = 2; height <= kLast; ++height) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.save(make_chain(height, test_wallet("miner")));
    settle_all();
    saved.store(height);
    // Makes the reply for the new height, so the threads have something to answer from during the
    // next pause.
    handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  // Without a single answer the stale count would be 0 for no reason, so at least one is required.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(height_of(*remembered_status(f.chain, f.peers, f.mempool)), kLast);
}

// Where the file system sends no change events (a share written from
// another host), the watch stays quiet whatever happens: the stamps are
// still looked at within a second, so another writer's change ends the
// remembered reply within a second or two.
TEST(StatusRoutes, TheRememberedReplyFollowsAChangeThatSendsNoEvent) {
  FileWatch::set_deaf_for_testing(true);
  // The deaf setting is shared by the whole process, so a destructor takes it back even when a
  // failed ASSERT leaves the test early; later tests rely on the watch.
  struct Hear {
    ~Hear() { FileWatch::set_deaf_for_testing(false); }
  } hear;
  DataFiles f;
  const auto settle = [](const std::string& path) {
    const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  };
  f.save(make_chain(2, test_wallet("miner")));
  f.save_pool({{"k", payment({5})}});
  for (const std::string& path : {f.chain, f.mempool}) settle(path);
  const std::string first = handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool);
  ASSERT_EQ(remembered_status(f.chain, f.peers, f.mempool), first);
  ASSERT_EQ(remembered_status(f.chain, f.peers, f.mempool), first) << "the deaf watch is trusted for a while";

  f.save_pool({{"k", payment({5})}, {"l", payment({6})}});
  settle(f.mempool);
  const auto started = std::chrono::steady_clock::now();
  // The loop ends as soon as the old reply is withheld. The five seconds only keep a failure from
  // hanging the test; the real limit is the 2.5 seconds checked below.
  while (remembered_status(f.chain, f.peers, f.mempool) == first &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  const auto again =
      json::parse<json::Value>(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool));
  EXPECT_EQ(*again->find("mempool_size")->get_if<std::uint64_t>(), 2u);
}

// The replies that count or list the pool take it from the mempool file's
// owner: no read of a file it wrote itself or read already.
TEST(StatusRoutes, PoolRepliesReadNoFileTheOwnerKnows) {
  DataFiles f;
  f.save(make_chain(2, test_wallet("miner")));
  const auto file = p2p::make_mempool_file(f.mempool);
  {
    auto change = file->begin();
    ASSERT_TRUE(change);
    const Transaction tx = payment({5});
    change->pool().transactions.emplace(compute_txid_hex(tx), tx);
    sync_first_seen(change->pool(), unix_now());
    ASSERT_TRUE(change->save());
  }
  // Taken after the owner's own save, so any later rise is a read caused by a reply. The handlers
  // given a path instead of the owner do not add to this count, which lets them serve as the
  // comparison.
  const std::uint64_t loads = file->counts().loads;  // the missing file's
  const std::string status = handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, *file);
  EXPECT_EQ(status, handle_status(qeln::testing::test_chains(), f.chain, f.peers, f.mempool));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(handle_mempool_txs(*file), handle_mempool_txs(f.mempool));
    EXPECT_EQ(handle_mempool_size(*file), "{\"mempool_size\":1}");
  }
  EXPECT_EQ(file->counts().loads, loads);

  // This save goes round the owner, which must notice it and read the file exactly once more.
  f.save_pool({});  // another writer
  EXPECT_EQ(handle_mempool_size(*file), "{\"mempool_size\":0}");
  EXPECT_EQ(file->counts().loads, loads + 1);
}

// The keys of the mempool file's transactions, in the order its text lists them.
std::vector<std::string> keys_in_file(const std::string& path) {
  // Works on the raw text, because a parsed object need not keep the order in which the file lists
  // its keys.
  const std::string text = testing::file_bytes(path);
  std::vector<std::string> keys;
  // The search stops at the first-seen section, whose entries are keyed by the same txids and
  // would otherwise be able to appear a second time.
  const std::size_t end = text.find("\"first_seen_unix\"");
  for (std::size_t at = text.find("\n    \""); at < end; at = text.find("\n    \"", at + 1)) {
    // The pattern is six characters long: a newline, four spaces and the quote. Lines nested
    // deeper have more spaces before their quote and do not match.
    const std::size_t from = at + 6;
    keys.push_back(text.substr(from, text.find('"', from) - from));
  }
  return keys;
}

// The txid members of a reply, in order.
std::vector<std::string> listed_txids(const std::string& reply) {
  std::vector<std::string> ids;
  const std::string at = "\"txid\":\"";
  for (auto pos = reply.find(at); pos != std::string::npos; pos = reply.find(at, pos + 1)) {
    const std::size_t from = pos + at.size();
    ids.push_back(reply.substr(from, reply.find('"', from) - from));
  }
  return ids;
}

// One order for the pool, the file's: the owner that wrote the file and a
// fresh load of it list the rows alike, in the order the file lists them,
// and another writer saving what it loaded writes that order again.
TEST(StatusRoutes, ThePoolIsListedInTheFilesOrderKeptOrFresh) {
  DataFiles f;
  const auto file = p2p::make_mempool_file(f.mempool);
  const std::uint64_t now = unix_now();
  for (int round = 0; round < 2; ++round) {
    auto change = file->begin();
    ASSERT_TRUE(change);
    for (std::uint64_t i = 0; i < 30; ++i) {
      // The amounts are 1000 to 1029 in the first round and 2000 to 2029 in the second, so all 60
      // txids differ. The 30 entries of a round share seven first-seen times, four or five to
      // each, so the order among equal times is tested as well.
      const Transaction tx = payment({1000 * (round + 1) + i});
      const std::string key = compute_txid_hex(tx);
      change->pool().transactions.emplace(key, tx);
      // Some entries share a time.
      change->pool().first_seen_unix.emplace(key, now - 100 + round * 50 + i % 7);
    }
    // The entries were put straight into the pool's maps, so its index has to be rebuilt from them
    // before the save.
    rebuild_mempool_index(change->pool());
    ASSERT_TRUE(change->save());
    SCOPED_TRACE(round);
    const std::string kept = handle_mempool_txs(*file);
    EXPECT_EQ(kept, handle_mempool_txs(f.mempool)) << "the kept pool against a fresh load";
    const std::vector<std::string> order = keys_in_file(f.mempool);
    // The second round adds to the first, giving 60. The count also shows that the text scan found
    // every key before the order is compared.
    ASSERT_EQ(order.size(), 30u * (round + 1));
    EXPECT_EQ(listed_txids(kept), order);
    const std::string written = testing::file_bytes(f.mempool);
    // Loads and saves by path, without the owner. In the second round the owner therefore starts
    // its change from a file that another writer saved last.
    ASSERT_TRUE(save_mempool(*load_mempool(f.mempool), f.mempool));
    EXPECT_EQ(testing::file_bytes(f.mempool), written) << "another writer's save of the same pool";
  }
}

// Expiry goes by the clock: with no file changed, the remembered reply ends
// when the oldest entry it counted expires, and counts what is left.
TEST(StatusRoutes, TheRememberedReplyEndsWhenItsOldestMempoolEntryExpires) {
  const MempoolPolicy before = mempool_policy();
  MempoolPolicy short_expiry = before;
  short_expiry.tx_expiry_seconds = 2;
  set_mempool_policy(short_expiry);
  // The policy is shared by the whole process; the destructor puts the old one back on every way
  // out, including a failed ASSERT.
  struct Restore {
    MempoolPolicy policy;
    ~Restore() { set_mempool_policy(policy); }
  } restore{before};

  DataFiles f;
  f.save(make_chain(2, test_wallet("miner")));
  // From the start of a second, so that the steps before the first check
  // (slow under a sanitizer) end within the same one.
  const std::uint64_t started = unix_now();
  while (unix_now() == started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint64_t now = unix_now();
  Mempool pool = new_mempool();
  // With an expiry of two seconds, the entry seen at now - 1 ends at now + 1 and the one seen at
  // now ends at now + 2, which leaves one second in which exactly one is pooled.
  for (const auto& [key, seen] : {std::pair{"older", now - 1}, std::pair{"newer", now}}) {
    pool.transactions.emplace(key, payment({5}));
    pool.first_seen_unix.emplace(key, seen);
  }
  rebuild_mempool_index(pool);
  ASSERT_TRUE(save_mempool(pool, f.mempool, now));
  const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  for (const std::string& path : {f.chain, f.mempool}) ::utimensat(AT_FDCWD, path.c_str(), past, 0);

  const auto pooled = [](const std::string& reply) {
    return *json::parse<json::Value>(reply)->find("mempool_size")->get_if<std::uint64_t>();
  };
  const auto wait_until = [](std::uint64_t at) {
    while (unix_now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  ASSERT_EQ(pooled(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)), 2u);
  ASSERT_TRUE(remembered_status(f.chain, f.peers, f.mempool));

  wait_until(now + 1);  // the older entry's time is up
  // No file was touched since the reply was kept, so only the passing of time can have ended it.
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), std::nullopt);
  EXPECT_EQ(handle_mempool_size(f.mempool), "{\"mempool_size\":1}");
  EXPECT_EQ(pooled(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)), 1u);
  // On a slow machine the newer entry may have expired by now as well, so this is checked only
  // while its time is still running.
  if (unix_now() < now + 2) {
    EXPECT_EQ(pooled(*remembered_status(f.chain, f.peers, f.mempool)), 1u) << "the newer one is still pooled";
  }

  wait_until(now + 2);
  EXPECT_EQ(remembered_status(f.chain, f.peers, f.mempool), std::nullopt);
  EXPECT_EQ(pooled(handle_status_remembered(qeln::testing::test_chains(), f.chain, f.peers, f.mempool)), 0u);
  // An empty pool sets no further end by the clock, so this reply is kept like any other.
  EXPECT_EQ(pooled(*remembered_status(f.chain, f.peers, f.mempool)), 0u) << "nothing left to expire";
}

}  // namespace
}  // namespace qeln
