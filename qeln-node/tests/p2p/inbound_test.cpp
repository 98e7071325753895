/*
 * Plays the peers of a running node over loopback sockets and checks the reply payload, the
 * captured console lines and the files left in a scratch directory. The chain file is written
 * first and the ServingNode started on it afterwards. Scores and parked blocks reach disk behind
 * the reply, so a test waits through score_of or calls flush_orphan_stores before it trusts those
 * files. Source addresses are part of the test data, since scores, bans and connection shares go
 * by address. Settings are swapped for the length of a test by scoped objects. The last tests call
 * the connection table and the decode helpers directly, without a node.
 */
#include "p2p/inbound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/clock.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/sha256.h"
#include "ledger/transaction.h"
#include "p2p/connections.h"
#include "p2p/known_peers.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "console_capture.h"
#include "serving_node.h"

namespace qeln::p2p {
namespace {

using namespace testing;

// The peer these tests play, unless they name another: an address of its
// own. (127.0.0.1 is shared by many peers, each connection from it scored
// alone: listener_test.cpp.)
Exchange exchange(std::uint16_t port, std::string_view request, const char* source = "127.0.0.20") {
  // The qualifier is needed: inside this namespace the bare name finds this wrapper first, and the
  // call would recurse without end.
  return testing::exchange(port, request, source);
}

// Tests compare whole payloads with this text, so the version and the absent last field are
// checked too. The height is the tip as it was before the request took effect: a pushed block that
// raises the tip from 5 to 6 is still acknowledged with 5.
std::string ack_text(std::uint64_t height) { return msg(HelloAckMessage{kMagic, 1, height, std::nullopt}); }

// Hash, height and transaction count are taken from the block as handed in. A block a test has
// altered therefore still announces the hash of its own header, and a refusal must come from its
// content.
std::string block_request(const Block& b) {
  return msg(BlockMessage{kMagic, b.header.height, block_hash_hex(b.header), b.transactions.size(), compact_text(b)});
}

// The id is computed afresh unless the test passes one. An altered transaction thus gets past the
// id comparison and fails at the later check the test is after.
std::string tx_request(const Transaction& tx, std::optional<std::string> txid = std::nullopt) {
  return msg(TxMessage{kMagic, txid.value_or(compute_txid_hex(tx)), compact_text(tx)});
}

// One reading of the file, without waiting. A store that does not load and a peer that is not in
// it both give 0, so a 0 means "not penalized" only once a later change by another peer has been
// seen in the file.
std::int32_t saved_score(const ServingNode& node, const std::string& peer) {
  auto store = load_peer_reputation(node.path("peer_reputation.json"));
  if (!store) return 0;
  auto it = store->scores.find(peer);
  return it == store->scores.end() ? 0 : it->second;
}

// The score the reputation file shows once it holds `expected` (scores are
// written behind the reply), or the last one seen after a while.
std::int32_t score_of(const ServingNode& node, const std::string& peer, std::int32_t expected) {
  std::int32_t seen = saved_score(node, peer);
  // Returns as soon as the expected value shows, so a change that comes afterwards goes unnoticed.
  // To show that a message cost nothing, tests send a Ping after it and wait for the Ping's single
  // point on top of the old score.
  eventually([&] { return (seen = saved_score(node, peer)) == expected; });
  return seen;
}

// n rewards, under the ceiling on scores.
std::int32_t rewarded(int n) { return std::min<std::int32_t>(n, max_peer_score()); }

// A node serving a chain of five blocks mined to `miner`.
class InboundTest : public ::testing::Test {
 protected:
  // The chain must be on disk before the node starts. make_chain(5) gives the genesis block and
  // five more, so the tip is 5. The 0 is the height the node would acknowledge if the file did not
  // load; acks that say 5 show that the height came from the file.
  void SetUp() override {
    chain = make_chain(5, miner);
    ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
    node.emplace(dir.path(), 0);
  }
  // Tip of the test's own copy, which does not follow blocks the node imports later; tests that
  // push a block write the new height out.
  std::uint64_t tip() const { return chain.blocks.size() - 1; }

  // Declared before the node, so it is destroyed after it. The node is optional because it can be
  // built only once SetUp has saved the chain.
  ScratchDir dir;
  TestWallet miner = test_wallet("miner");
  Chain chain;
  std::optional<ServingNode> node;
};

TEST_F(InboundTest, RequestsWithoutAnAnswerOfTheirOwnGetTheDefaultHelloAck) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ping", msg(PingMessage{kMagic, 42})},
      {"HelloAck", msg(HelloAckMessage{kMagic, 1, 9, std::nullopt})},
      {"Pong", msg(PongMessage{kMagic, 1})},
      {"Headers", msg(HeadersMessage{kMagic, {}, "x", 0, {}})},
  };
  // Runs from 1 to 4: the four messages earn one point apiece, whether they have a reply of their
  // own (Ping) or get the default one. The check comes after each request, so a message that
  // earned nothing is named in the failure.
  int expected_score = 0;
  for (const auto& [name, request] : cases) {
    const auto reply = exchange(node->port(), request);
    ASSERT_TRUE(reply.replied) << name;
    EXPECT_EQ(reply.payload, name == "Ping" ? msg(PongMessage{kMagic, 42}) : ack_text(tip())) << name;
    ++expected_score;
    EXPECT_EQ(score_of(*node, "127.0.0.20", rewarded(expected_score)), rewarded(expected_score)) << name;
  }
}

TEST_F(InboundTest, HelloPrintsAndStoresOnlyWellFormedAnnouncements) {
  const auto peers = node->path("known_peers.json");
  const Console c = console_of([&] {
    EXPECT_EQ(exchange(node->port(), msg(HelloMessage{kMagic, 1, 3, std::nullopt})).payload, ack_text(tip()));
  });
  // Equality, not a search: a Hello without an address prints this one line and nothing else, and
  // the next check shows that it creates no peers file either.
  EXPECT_EQ(c.out, "hello received | peer=127.0.0.20 version=1 peer_height=3\n");
  EXPECT_FALSE(std::filesystem::exists(peers));

  // Among the broken rules: no port, port 0, port 65536 (one above the 16-bit range), no host, a
  // space or a control character in the host, a sign before the port, and a text of 250 + 6 = 256
  // characters. The last four are well formed but name no single peer: the unspecified address,
  // multicast in IPv4 and IPv6, and broadcast.
  const std::vector<std::string> refused = {"", "host", "host:0", "host:65536", ":80", "a b:1", "h\x1b:1", "h:+80",
                                            std::string(250, 'a') + ":12345", "0.0.0.0:28333", "224.0.0.1:1",
                                            "255.255.255.255:1", "[ff02::1]:1"};
  // Each from an address of its own: lines about one peer are rate-limited.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string& text = refused[i];
    const std::string source = fmt::format("127.0.1.{}", i + 1);
    const Console refusal =
        console_of([&] { exchange(node->port(), msg(HelloMessage{kMagic, 1, 3, text}), source.c_str()); });
    EXPECT_NE(refusal.err.find("announced listen_addr not stored | peer=" + source + " "), std::string::npos) << text;
    // The refused text is printed in the log line, and a raw escape byte there could start a
    // control sequence in the operator's terminal.
    EXPECT_EQ(refusal.err.find('\x1b'), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(peers));

  exchange(node->port(), msg(HelloMessage{kMagic, 1, 3, "198.51.100.7:28333"}));
  exchange(node->port(), msg(HelloMessage{kMagic, 1, 3, "198.51.100.7:28333"}));
  exchange(node->port(), msg(HelloMessage{kMagic, 1, 3, "[2001:db8::1]:1"}));
  // The address announced twice is stored once. Comparing bytes also fixes the order of the
  // entries and the form of the file.
  EXPECT_EQ(file_bytes(peers), known_peers_json({"198.51.100.7:28333", "[2001:db8::1]:1"}));
  const int hellos = 1 + static_cast<int>(refused.size()) + 3;
  EXPECT_EQ(score_of(*node, "127.0.0.20", rewarded(hellos)), rewarded(hellos));
}

TEST_F(InboundTest, EachAddressAnnouncesOnlyAFewNewPeersAnHour) {
  // Test clients are all loopback.
  testing::ScopedP2PPolicy policy(&P2PPolicy::loopback_announcements_per_source_per_hour, 2);
  const auto peers = node->path("known_peers.json");
  const auto announce = [&](const char* source, const char* address) {
    return console_of([&] { exchange(node->port(), msg(HelloMessage{kMagic, 1, 3, address}), source); });
  };
  announce("127.0.0.2", "198.51.100.1:1");
  announce("127.0.0.2", "198.51.100.2:1");
  announce("127.0.0.2", "198.51.100.1:1");  // already known: costs nothing
  const Console third = announce("127.0.0.2", "198.51.100.3:1");
  EXPECT_EQ(third.err,
            "announced listen_addr not stored | peer=127.0.0.2 listen_addr=198.51.100.3:1 reason=more than 2 new "
            "peers from this address in an hour\n");
  announce("127.0.0.3", "198.51.100.3:1");  // another address has a share of its own
  EXPECT_EQ(file_bytes(peers), known_peers_json({"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1"}));
}

TEST_F(InboundTest, GetHeadersServesTheChainAfterTheLocatorsFork) {
  const std::string genesis = block_hash_hex(chain.blocks[0].header);
  const std::string third = block_hash_hex(chain.blocks[3].header);
  // Asks for up to 2048 headers after the given locator and unpacks the reply. A reply of another
  // message type makes std::get throw, which fails the test.
  auto page = [&](std::vector<std::string> locator) {
    const auto reply = exchange(node->port(), msg(GetHeadersMessage{kMagic, 0, std::move(locator), 2048}));
    auto decoded = deserialize_p2p_message(reply.payload);
    EXPECT_TRUE(decoded) << reply.payload;
    return std::get<HeadersMessage>(decoded->body);
  };
  // A locator hash the node does not know is passed over and the next one is tried. The page
  // starts one block above the match: genesis gives heights 1 to 5, block 3 gives 4 and 5, and the
  // tip itself gives an empty page, not an error.
  const HeadersMessage all = page({"unknown", genesis});
  EXPECT_EQ(all.common_ancestor_hash, genesis);
  EXPECT_EQ(all.heights, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(all.headers.back().cumulative_work, chain.cumulative_work);
  const HeadersMessage rest = page({third});
  EXPECT_EQ(rest.common_ancestor_height, 3u);
  EXPECT_EQ(rest.heights, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(page({block_hash_hex(chain.blocks.back().header)}).headers.empty());
}

TEST_F(InboundTest, GetBlockAnswersEveryCaseWithABlockAndAReward) {
  const Block& b2 = chain.blocks[2];
  const std::string hash = block_hash_hex(b2.header);
  // The same hash in capitals. The node compares the text exactly, so this request for the right
  // block is answered as a mismatch.
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    GetBlockMessage request;
    BlockMessage reply;
  };
  // A failed lookup is still a BlockMessage, with the reason in the hash field, a count of 0 and
  // no data. Height 6 is the first above the tip. UINT64_MAX is there because a node that computed
  // height + 1 would wrap to 0 and find the genesis block. The five requests, failed lookups
  // included, earn five points, up to the ceiling.
  const std::vector<Case> cases = {
      {{kMagic, 2, std::nullopt}, {kMagic, 2, hash, b2.transactions.size(), compact_text(b2)}},
      {{kMagic, 2, hash}, {kMagic, 2, hash, b2.transactions.size(), compact_text(b2)}},
      {{kMagic, 2, upper}, {kMagic, 2, "block_hash_mismatch_height_2", 0, std::nullopt}},
      {{kMagic, 6, std::nullopt}, {kMagic, 6, "block_not_found_6", 0, std::nullopt}},
      {{kMagic, UINT64_MAX, std::nullopt}, {kMagic, UINT64_MAX, "block_not_found_18446744073709551615", 0,
                                            std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(node->port(), msg(c.request)).payload, msg(c.reply)) << c.reply.hash;
  }
  const std::int32_t expected = rewarded(static_cast<int>(cases.size()));
  EXPECT_EQ(score_of(*node, "127.0.0.20", expected), expected);

  // A settled file, once verified, is answered from memory: the same
  // replies, and a replacement of the file is still seen at once.
  const auto path = dir / "chain.json";
  // Ten seconds back makes the file count as settled. A stamp from this very moment could not tell
  // the file that was read from one rewritten in the same instant.
  const auto settled = std::filesystem::last_write_time(path) - std::chrono::seconds(10);
  std::filesystem::last_write_time(path, settled);
  // The first round can fill the memory copy and the second be answered from it; the replies must
  // not differ, including those for a mismatch and a missing block.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(exchange(node->port(), msg(c.request)).payload, msg(c.reply)) << round << " " << c.reply.hash;
    }
  }
  const Chain longer = make_chain(7, miner);
  ASSERT_TRUE(save_chain(longer, path));
  // Height 6 was answered with block_not_found_6 a moment ago, so a block here proves that the
  // copy of the shorter chain was dropped when the file was replaced.
  EXPECT_EQ(exchange(node->port(), msg(GetBlockMessage{kMagic, 6, std::nullopt})).payload,
            msg(BlockMessage{kMagic, 6, block_hash_hex(longer.blocks[6].header), longer.blocks[6].transactions.size(),
                             compact_text(longer.blocks[6])}));
}

TEST_F(InboundTest, BadFramesAndMessagesArePenalizedWithoutReply) {
  // The limit of 1024 bytes keeps the boundary cases small, and the floor of -100 lets seven
  // penalties in a row take one address to -7 without a ban getting in the way of the next case.
  ScopedP2PLimits limits({1024, 300, 8000, 300, -100});
  const std::string ping = msg(PingMessage{kMagic, 1});
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // The cases go inwards from the frame header to the message. Lengths 0 and 1025 are refused from
  // the header alone, as no payload follows. The magic is checked twice: once in the frame header
  // (third case) and once inside a message whose frame was right (sixth case).
  const std::vector<Case> cases = {
      {raw_frame(kMagic, 0, ""), "framed read failed: p2p frame payload length cannot be zero"},
      {raw_frame(kMagic, 1025, ""), "framed read failed: p2p frame payload too large: size=1025 max=1024"},
      {frame_of(ping, 0x54455354), "framed read failed: frame network magic mismatch: expected=1363496014 got=1413829460"},
      {frame_of("\xff\xfe"), "framed read failed: frame payload utf8 invalid: "},
      {frame_of("not json"), "invalid payload: message parse failed: "},
      {frame_of(msg(PingMessage{7, 1})), "network magic mismatch: expected=1363496014 got=7"},
      {"", "framed read failed: p2p frame read timeout"},  // connects, sends nothing
  };
  int score = 0;
  for (const Case& c : cases) {
    const Console console = console_of([&] {
      EXPECT_FALSE(exchange_bytes(node->port(), c.bytes, "127.0.0.2").replied) << c.reason;
    });
    // The decrement takes place as the expected line is built, so the first case looks for
    // score=-1 and the last for score=-7. The reason is matched as a prefix, which leaves the
    // parser's own wording free.
    EXPECT_NE(console.out.find(fmt::format("peer penalized | peer=127.0.0.2 score={} reason={}", --score, c.reason)),
              std::string::npos)
        << console.out;
  }
  // A frame begun and abandoned costs what a time-out costs; a connection
  // closed before its first byte costs nothing. A length equal to the limit
  // is read. (Scores are written behind: once the later reward shows, the
  // file holds every change made before it.)
  const Console abandoned = console_of([&] {
    EXPECT_FALSE(testing::send_and_close(node->port(), "QEL", "127.0.0.4").replied);
    EXPECT_FALSE(testing::send_and_close(node->port(), "", "127.0.0.5").replied);
  });
  EXPECT_NE(abandoned.out.find("peer penalized | peer=127.0.0.4 score=-1 reason=framed read failed: early eof"),
            std::string::npos)
      << abandoned.out;
  // Spaces after a JSON value are allowed, so the padded Ping still parses while its length is
  // exactly 1024, the counterpart of the refused 1025.
  const std::string padded = ping + std::string(1024 - ping.size(), ' ');
  EXPECT_TRUE(exchange(node->port(), padded, "127.0.0.3").replied);
  EXPECT_EQ(score_of(*node, "127.0.0.3", 1), 1);
  EXPECT_EQ(saved_score(*node, "127.0.0.4"), -1);
  EXPECT_EQ(saved_score(*node, "127.0.0.5"), 0);
}

TEST_F(InboundTest, ThreeBadFramesBanTheAddressUntilTheBanEnds) {
  // Three frames at a point each reach the floor of -3 with the third, which starts the ban; the 1
  // before it keeps the ban short enough to wait for.
  ScopedP2PLimits limits({4194304, 8000, 8000, 1, -3});
  const std::string ping = msg(PingMessage{kMagic, 5});
  for (int i = 0; i < 3; ++i) exchange_bytes(node->port(), raw_frame(kMagic, 0, ""), "127.0.0.9");
  const Console banned = console_of([&] { EXPECT_FALSE(exchange(node->port(), ping, "127.0.0.9").replied); });
  EXPECT_EQ(banned.err, "banned peer rejected: 127.0.0.9\n");
  EXPECT_TRUE(exchange(node->port(), ping, "127.0.0.10").replied);
  EXPECT_EQ(score_of(*node, "127.0.0.9", -3), -3);  // the refusal itself changes nothing
  bool served = false;
  // Tries for at least four seconds. As a refused attempt comes about every 100 ms, this also
  // shows that refusals do not prolong the ban: if they did, the address would never be served.
  for (int i = 0; i < 40 && !served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served = exchange(node->port(), ping, "127.0.0.9").replied;
  }
  EXPECT_TRUE(served);
}

TEST_F(InboundTest, TransactionsAreValidatedAndStoredInTheMempoolFile) {
  ScopedP2PLimits no_ban({4194304, 8000, 8000, 300, -100});
  const TestWallet bob = test_wallet("bob");
  const Transaction tx = make_transfer(chain, miner, bob.address, 1'000'000, 20'000);
  // Pooled by another writer: must survive the peer's admission.
  Transaction other = make_transfer(chain, miner, bob.address, 7'000, 20'000);
  // With its inputs gone this is the "tx has no input" case below. The foreign pool entry is built
  // by hand further down.
  other.inputs.erase(other.inputs.begin() + 0, other.inputs.end());
  Mempool seeded = new_mempool();
  Transaction kept;
  kept.version = 1;
  kept.inputs.push_back(TxInput{std::string(64, 'f'), 0, "s", "k"});
  kept.outputs.push_back(TxOutput{1, "qeln1else"});
  // Stored under a name that is no transaction id and with inputs that exist nowhere. If the node
  // rebuilt the pool from what it can validate, or overwrote the file with its own view, this
  // entry would be lost.
  seeded.transactions.emplace("foreign", kept);
  sync_first_seen(seeded, unix_now());
  ASSERT_TRUE(save_mempool(seeded, node->path("mempool.json")));

  EXPECT_EQ(exchange(node->port(), tx_request(tx)).payload, ack_text(tip()));
  auto pool = load_mempool(node->path("mempool.json"));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->transactions.contains(compute_txid_hex(tx)));
  EXPECT_TRUE(pool->transactions.contains("foreign"));
  EXPECT_EQ(score_of(*node, "127.0.0.20", 1), 1);

  std::string upper = compute_txid_hex(tx);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Transaction no_key = tx;
  no_key.inputs[0].public_key.clear();
  const Transaction coinbase = chain.blocks[1].transactions[0];
  // One unit is added after the transfer was made. tx_request computes a matching id for the
  // changed text, so the id check passes and the UTXO validation has to catch it.
  Transaction forged = tx;
  forged.outputs[0].value += 1;
  struct Case {
    std::string request;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {tx_request(tx), "tx mempool reject: Islem zaten mempool'da var"},
      {tx_request(tx, upper), "tx parse failed: txid mismatch: expected=" + upper},
      {msg(TxMessage{kMagic, "x", std::nullopt}), "tx parse failed: tx message has no data"},
      {msg(TxMessage{kMagic, "x", "{}"}), "tx parse failed: transaction deserialize failed: "},
      {tx_request(coinbase), "tx missing public_key"},
      {tx_request(no_key), "tx missing public_key"},
      {tx_request(other), "tx has no input"},
      {tx_request(forged), "tx utxo validation failed: "},
  };
  // Starts from the point the accepted transfer earned: the first refusal shows score=0 and the
  // eighth score=-7. Unlike a bad frame, a refused transaction still gets the default ack.
  int score = 1;
  for (const Case& c : cases) {
    const Console console = console_of([&] { EXPECT_EQ(exchange(node->port(), c.request).payload, ack_text(tip())); });
    EXPECT_NE(console.out.find(fmt::format("peer penalized | peer=127.0.0.20 score={} reason={}", --score, c.reason)),
              std::string::npos)
        << c.reason << "\n" << console.out;
  }
}

TEST_F(InboundTest, TransactionWithMissingInputsFollowsTheOrphanPolicy) {
  const TestWallet bob = test_wallet("bob");
  Transaction tx = make_transfer(chain, miner, bob.address, 1'000, 20'000);
  // Points the input at an output that is not in the chain, which makes the transfer an orphan and
  // not merely an invalid one.
  tx.inputs[0].prev_txid = std::string(64, 'c');
  const Console on = console_of([&] { EXPECT_EQ(exchange(node->port(), tx_request(tx)).payload, ack_text(tip())); });
  EXPECT_NE(on.err.find("tx orphan rejected by policy | peer=127.0.0.20 details=UTXO bulunamadı: " +
                        std::string(64, 'c')),
            std::string::npos)
      << on.err;
  exchange(node->port(), msg(PingMessage{kMagic, 1}));
  // The 1 is the Ping's. Had the orphan been rewarded the score would be 2, and had it been
  // penalized it would be 0.
  EXPECT_EQ(score_of(*node, "127.0.0.20", 1), 1);  // the Tx itself changed nothing

  // With rejection by policy turned off, the same transfer takes the ordinary path: a validation
  // failure with a penalty. The setting is global, so it is put back before the checks. In neither
  // case does the transfer reach the pool, hence no mempool file at the end.
  MempoolPolicy policy = mempool_policy();
  policy.reject_orphan_txs = false;
  set_mempool_policy(policy);
  const Console off = console_of([&] { exchange(node->port(), tx_request(tx)); });
  policy.reject_orphan_txs = true;
  set_mempool_policy(policy);
  EXPECT_NE(off.out.find("reason=tx utxo validation failed: UTXO bulunamadı: "), std::string::npos) << off.out;
  EXPECT_FALSE(std::filesystem::exists(node->path("mempool.json")));
}

TEST_F(InboundTest, UnreadableMempoolFileIsSetAsideBeforeTheAdmissionIsWritten) {
  put_file_bytes(node->path("mempool.json"), "{not a pool");
  const Transaction tx = make_transfer(chain, miner, test_wallet("bob").address, 1'000, 20'000);
  console_of([&] { exchange(node->port(), tx_request(tx)); });
  // The unreadable bytes are kept under another name and the new pool starts empty, so the
  // admitted transfer is its only entry. Writing over the file would have destroyed whatever could
  // still be recovered from it.
  EXPECT_EQ(testing::set_aside_contents(node->path("mempool.json")), std::vector<std::string>{"{not a pool"});
  auto pool = load_mempool(node->path("mempool.json"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->transactions.size(), 1u);
}

TEST_F(InboundTest, BlockOnTheTipIsImportedAndItsTransactionsLeaveTheMempool) {
  const Transaction tx = make_transfer(chain, miner, test_wallet("bob").address, 1'000, 20'000);
  // Pools the transfer first, so that the empty pool found later is the work of the import.
  exchange(node->port(), tx_request(tx));
  const Block next = make_block(chain, {tx}, miner.address);
  const Console c = console_of([&] { EXPECT_EQ(exchange(node->port(), block_request(next)).payload, ack_text(5)); });
  EXPECT_NE(c.out.find("block imported | peer=127.0.0.20 hash=" + block_hash_hex(next.header) + " new_height=6"),
            std::string::npos)
      << c.out;
  auto stored = load_chain(node->path("chain.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->blocks.size(), 7u);
  EXPECT_TRUE(load_mempool(node->path("mempool.json"))->transactions.empty());
  // One point for the transfer and one for the block. The second push of the same block earns
  // nothing, so the Ping after it brings the score to 3, not 4.
  EXPECT_EQ(score_of(*node, "127.0.0.20", 2), 2);

  // Pushed again: known already, nothing changes.
  const std::string before = file_bytes(node->path("chain.json"));
  EXPECT_EQ(exchange(node->port(), block_request(next)).payload, ack_text(6));
  EXPECT_EQ(file_bytes(node->path("chain.json")), before);
  exchange(node->port(), msg(PingMessage{kMagic, 1}));
  EXPECT_EQ(score_of(*node, "127.0.0.20", 3), 3);
}

// The mempool policy for a test, put back when it ends.
class ScopedMempoolPolicy {
 public:
  explicit ScopedMempoolPolicy(const MempoolPolicy& policy) { set_mempool_policy(policy); }
  // Puts back the default policy, not the one in force before, so these objects are not meant to
  // be nested.
  ~ScopedMempoolPolicy() { set_mempool_policy(MempoolPolicy{}); }
};

// The bytes this process has read so far (from files and sockets alike).
std::uint64_t bytes_read_so_far() {
  // The file holds pairs of a key and a number, which the stream reads one after the other. rchar
  // counts the bytes asked for through read calls even when the page cache supplies them, so
  // reading a cached file again still shows.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A transfer pooled by another writer that expired since must not come back
// when a pushed block reorganises the chain: the rebuild starts from the
// pool a load would give now, not from the one kept of the last save.
TEST(InboundMempoolTest, AnExpiredTransferStaysOutOfTheReorganisedPool) {
  ScratchDir dir;
  const TestWallet miner = test_wallet("reorg miner");
  const TestWallet bob = test_wallet("bob");
  MempoolPolicy policy;
  // The seeded transfer is dated 900 s back: young enough for this limit of 1000 s, so it is
  // admitted and loaded, and too old for the 600 s set later, while the node is running.
  policy.tx_expiry_seconds = 1000;
  ScopedMempoolPolicy scoped(policy);
  Chain chain = make_chain(5, miner, {.exact_work = true});
  // Copied before the tip is mined. The competing block built on this copy has the same parent as
  // the tip and the same height, and takes the tip's place only by its greater work.
  const Chain base = chain;
  const Transaction in_tip = make_transfer(chain, miner, bob.address, 3'000, 20'000);
  qeln::testing::mine_onto(chain, {in_tip}, miner, {.exact_work = true});
  ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
  // The sibling of the tip with more work: one pushed block that reorganises.
  Block heavier = make_block(base, {}, bob.address);
  // Mines on until the hash has more leading zero bits than the difficulty asks for: at a
  // difficulty of 4, a hash with 4 zero bits is passed over and one with 5 ends the loop. The
  // nonce is moved on first, past the one just found too light.
  while (leading_zero_bits(header_hash(heavier.header)) <= heavier.header.difficulty) {
    ++heavier.header.nonce;
    mine_nonce(heavier.header);
  }

  Chain spend_from = chain;
  const Transaction old_one = make_transfer(spend_from, miner, bob.address, 1'000, 20'000);
  Mempool seeded = new_mempool();
  ASSERT_TRUE(add_to_mempool(seeded, old_one, chain.utxos, chain.blocks.size(), unix_now() - 900));
  ASSERT_TRUE(save_mempool(seeded, dir / "mempool.json"));
  ServingNode node(dir.path(), 0);
  // Another coin for the pushed transfer than the seeded one's.
  UtxoSet rest = chain.utxos;
  for (const TxInput& in : old_one.inputs) rest.entries.erase(outpoint_key(in.prev_txid, in.prev_vout));
  spend_from.utxos = rest;
  const Transaction pushed = make_transfer(spend_from, miner, bob.address, 2'000, 20'000);
  // Makes the node save a pool that holds both transfers. Only then is there a kept copy with the
  // old transfer in it, which the rebuild must not start from.
  exchange(node.port(), tx_request(pushed));
  ASSERT_TRUE(load_mempool(node.path("mempool.json"))->transactions.contains(compute_txid_hex(pushed)));

  policy.tx_expiry_seconds = 600;  // the seeded transfer is now expired
  set_mempool_policy(policy);
  const Console c = console_of([&] { exchange(node.port(), block_request(heavier)); });
  // An ASSERT, because without the reorganisation the pool would not have been rebuilt and the
  // checks below would prove nothing.
  ASSERT_NE(c.out.find("block imported | peer=127.0.0.20 hash=" + block_hash_hex(heavier.header)), std::string::npos)
      << c.out;
  auto pool = load_mempool(node.path("mempool.json"));
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->transactions.contains(compute_txid_hex(old_one))) << "expired, not leased again";
  EXPECT_TRUE(pool->transactions.contains(compute_txid_hex(pushed)));
  EXPECT_TRUE(pool->transactions.contains(compute_txid_hex(in_tip))) << "back from the removed block";
}

// A full pool that another writer stored is read once; the offers it then
// refuses read no file (the pool kept of that read answers them).
TEST(InboundMempoolTest, RefusedOffersToAFullPoolReadNoFile) {
  ScopedP2PLimits no_ban({4194304, 8000, 8000, 300, -100});
  ScratchDir dir;
  const TestWallet miner = test_wallet("full pool miner");
  const Chain chain = make_chain(5, miner);
  ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
  // Also the policy's maximum, so the stored pool is exactly full and one more offer is one too
  // many.
  constexpr std::size_t kPooled = 2000;
  MempoolPolicy policy;
  policy.max_transactions = kPooled;
  ScopedMempoolPolicy scoped(policy);
  // Entries a load takes as they are (it validates nothing): padded to make
  // the file worth reading.
  Mempool full = new_mempool();
  for (std::size_t i = 0; i < kPooled; ++i) {
    Transaction tx;
    tx.version = 1;
    // The hash of the index gives each entry an input of its own and so an id of its own. The
    // padding alone comes to 2000 * 512 = 1,024,000 bytes, enough for the size check below.
    tx.inputs.push_back(TxInput{to_hex(sha256(fmt::format("pooled {}", i))), 0, std::string(512, 'a'), "k"});
    tx.outputs.push_back(TxOutput{1, "qeln1elsewhere"});
    // std::move is only a cast here. The transaction is moved from inside emplace, after its id
    // has been computed, so the order in which the arguments are evaluated does not matter.
    full.transactions.emplace(compute_txid_hex(tx), std::move(tx));
  }
  sync_first_seen(full, unix_now());
  const auto path = dir / "mempool.json";
  ASSERT_TRUE(save_mempool(full, path));
  // Written a while ago: its stamp can be trusted once it is read.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::uint64_t file_size = std::filesystem::file_size(path);
  ASSERT_GT(file_size, 1'000'000u);

  ServingNode node(dir.path(), 0);
  const TestWallet bob = test_wallet("bob");
  const auto offer = [&](std::uint64_t amount, const char* source) {
    const Console c = console_of([&] {
      exchange(node.port(), tx_request(make_transfer(chain, miner, bob.address, amount, 20'000)), source);
    });
    EXPECT_NE(c.out.find("reason=tx mempool reject: Mempool kapasitesi dolu (max_tx=2000)"), std::string::npos)
        << c.out;
  };
  offer(1'000, "127.0.0.2");  // the first reads the file
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t before = bytes_read_so_far();
    offer(2'000 + i, "127.0.0.3");
    // A quarter of the file, over 250,000 bytes, leaves room for the small reads of an exchange,
    // while a single new reading of the pool would go far beyond it. The amounts differ from offer
    // to offer, so each one is a new transaction.
    EXPECT_LT(bytes_read_so_far() - before, file_size / 4) << "refusal " << i;
  }
}

TEST_F(InboundTest, BlockWithoutItsParentWaitsInTheOrphanStore) {
  // A copy that runs ahead of the node's chain: block 7 can be built only on a chain that already
  // has block 6, which the node has not seen.
  Chain longer = chain;
  const Block b6 = make_block(longer, {}, miner.address);
  ASSERT_TRUE(append_block(longer, b6));
  const Block b7 = make_block(longer, {}, miner.address);

  const Console parked = console_of([&] { EXPECT_EQ(exchange(node->port(), block_request(b7)).payload, ack_text(5)); });
  EXPECT_EQ(parked.out.find("block imported"), std::string::npos);
  // Parked in memory, written behind the reply.
  flush_orphan_stores();
  auto store = load_orphan_store(node->path("orphans.json"));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->by_hash.contains(block_hash_hex(b7.header)));

  const Console imported = console_of([&] { exchange(node->port(), block_request(b6)); });
  // The line names block 6, the one that was pushed, but height 7: importing the parent also
  // connected the parked child. The file then holds 8 blocks, counting genesis, and the peer earns
  // one point for the pair.
  EXPECT_NE(imported.out.find("block imported | peer=127.0.0.20 hash=" + block_hash_hex(b6.header) + " new_height=7"),
            std::string::npos)
      << imported.out;
  EXPECT_EQ(load_chain(node->path("chain.json"))->blocks.size(), 8u);
  flush_orphan_stores();
  EXPECT_TRUE(load_orphan_store(node->path("orphans.json"))->by_hash.empty());
  EXPECT_EQ(score_of(*node, "127.0.0.20", 1), 1);  // parking cost nothing, the import earned 1
}

TEST_F(InboundTest, BlocksFarAboveTheTipAreNotParkedAndCostNothing) {
  testing::ScopedP2PPolicy policy(&P2PPolicy::max_orphan_height_above_tip, 1);
  Chain longer = chain;
  ASSERT_TRUE(append_block(longer, make_block(longer, {}, miner.address)));
  const Block b7 = make_block(longer, {}, miner.address);  // tip 5, max 1 above
  const Console c = console_of([&] { EXPECT_EQ(exchange(node->port(), block_request(b7), "127.0.0.2").payload, ack_text(5)); });
  EXPECT_EQ(c.err,
            "block not parked | peer=127.0.0.2 reason=orphan block too far above the tip: height=7 tip=5 max_above=1\n");
  EXPECT_EQ(c.out.find("peer penalized"), std::string::npos);
  flush_orphan_stores();  // nothing held back either
  EXPECT_FALSE(std::filesystem::exists(node->path("orphans.json")));
}

TEST_F(InboundTest, InvalidBlocksArePenalizedAndChangeNoFile) {
  ScopedP2PLimits no_ban({4194304, 8000, 8000, 300, -100});
  const std::string before = file_bytes(node->path("chain.json"));
  Block bad_merkle = make_block(chain, {}, miner.address);
  bad_merkle.header.merkle_root = std::string(64, '0');
  Block bad_pow = make_block(chain, {}, miner.address);
  // An unknown parent would normally send the block to the orphan store. The penalty shows that
  // proof of work is checked before parking, so that filling the store costs work.
  bad_pow.header.prev_hash = std::string(64, 'e');  // no parent here: would be parked
  bad_pow.header.height = 9;
  while (meets_pow(bad_pow.header)) ++bad_pow.header.nonce;
  Block bad_reward = make_block(chain, {}, miner.address);
  bad_reward.transactions[0].outputs[0].value += 1;
  // The changed reward changes the Merkle root, and the header hash covers the root. Both are
  // brought up to date, root first and nonce second, so that the reward is the only thing left to
  // reject.
  bad_reward.header.merkle_root = compute_merkle_root(bad_reward.transactions);
  mine_nonce(bad_reward.header);
  struct Case {
    std::string request;
    std::string reason;
  };
  // The third case is the text of a block with something after it: the parser must refuse
  // leftovers and not stop at the end of the first value.
  const std::vector<Case> cases = {
      {msg(BlockMessage{kMagic, 6, "h", 1, std::nullopt}), "block has no data"},
      {msg(BlockMessage{kMagic, 6, "h", 1, "{\"header\":1}"}), "block deserialize failed: "},
      {msg(BlockMessage{kMagic, 6, "h", 1, compact_text(bad_merkle) + " x"}), "block deserialize failed: "},
      {block_request(bad_merkle), "block is_valid failed: Merkle root uyuşmuyor"},
      {block_request(bad_pow), "block rejected: proof of work invalid"},
      {block_request(bad_reward), "block rejected: "},
  };
  int score = 0;
  for (const Case& c : cases) {
    const Console console = console_of([&] { EXPECT_EQ(exchange(node->port(), c.request).payload, ack_text(5)); });
    EXPECT_NE(console.out.find(fmt::format("peer penalized | peer=127.0.0.20 score={} reason={}", --score, c.reason)),
              std::string::npos)
        << c.reason << "\n" << console.out << console.err;
  }
  EXPECT_EQ(file_bytes(node->path("chain.json")), before);
  flush_orphan_stores();
  EXPECT_FALSE(std::filesystem::exists(node->path("orphans.json")));
}

TEST(InboundOwnChainTest, AChainFileThatDoesNotLoadCostsThePeerNothing) {
  ScratchDir dir;
  put_file_bytes(dir / "chain.json", "{broken");
  ServingNode node(dir.path(), 17);
  const Console c = console_of([&] {
    // With no chain to read, the node acknowledges the height it was started with, 17. GetHeaders
    // falls back to that ack and earns nothing, while GetBlock names the failure in its own reply
    // and earns its point.
    EXPECT_EQ(exchange(node.port(), msg(HelloAckMessage{kMagic, 1, 0, std::nullopt})).payload, ack_text(17));
    EXPECT_EQ(exchange(node.port(), msg(GetHeadersMessage{kMagic, 0, {}, 10})).payload, ack_text(17));
    EXPECT_EQ(exchange(node.port(), msg(GetBlockMessage{kMagic, 3, std::nullopt})).payload,
              msg(BlockMessage{kMagic, 3, "chain_load_failed_3", 0, std::nullopt}));
  });
  EXPECT_NE(c.err.find("getheaders chain load failed: Failed to deserialize chain: "), std::string::npos) << c.err;
  EXPECT_EQ(c.out.find("peer penalized"), std::string::npos);
  EXPECT_EQ(score_of(node, "127.0.0.20", 2), 2);  // HelloAck and GetBlock
  EXPECT_EQ(file_bytes(dir / "chain.json"), "{broken");
}

// Fixture for the limits on open connections. A test sets its policy, calls start, fills places
// with hold and then makes one more connection, whose fate it checks. SetUp only writes the chain,
// because the table size differs from test to test.
class InboundCapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(save_chain(make_chain(1, test_wallet("m")), dir / "chain.json")); }
  // Starts the node; the start-up probe's connection must have ended first.
  ServingNode& start(std::uint64_t max_peers) {
    // The probe would otherwise still occupy a place: with max_peers of 1 the first held client
    // would meet a full table.
    node.emplace(dir.path(), 0, max_peers);
    EXPECT_TRUE(eventually([&] { return served_peers(node->port()).empty(); })) << "the probe's connection stays";
    return *node;
  }
  // A client from `source` that sends `bytes` and then holds the connection
  // until the node closes it or the test ends, on a thread of its own; back
  // once the node has accepted it.
  void hold(const char* source, std::string bytes) {
    // Counted before the thread exists, so the new connection cannot slip into the starting
    // figure. It also makes a second hold from the same address wait for its own connection and
    // not be content with the first.
    const std::size_t before = accepted_from(node->port(), source);
    // The address is captured as a pointer and has to outlive the thread, which the string
    // literals in the tests do. The bytes are copied.
    holders.emplace_back([this, source, bytes] {
      const int fd = connect_loopback(node->port(), source);
      if (fd < 0) return;
      if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      char buf[256];
      while (!released) {
        pollfd p{fd, POLLIN, 0};
        // The short wait lets the loop notice the release within about 20 ms. Data from the node
        // is read and dropped; only a close or an error ends the hold early.
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(fd);
    });
    EXPECT_TRUE(eventually([&] { return accepted_from(node->port(), source) > before; })) << source;
  }
  void TearDown() override {
    // Must be set before the joins, or a thread whose connection the node keeps open would never
    // return. Joining here, before the members are destroyed, matters too: the threads use the
    // node and this flag.
    released = true;
    for (auto& t : holders) t.join();
  }
  ScratchDir dir;
  std::optional<ServingNode> node;
  std::atomic<bool> released{false};
  std::vector<std::thread> holders;
};

// (The held connections' deadlines are made long: a busy machine may take
// the default ones over the case's few steps.)
TEST_F(InboundCapTest, AFullTableMakesRoomByClosingTheOldestIdleConnection) {
  testing::ScopedP2PPolicy policy(&P2PPolicy::loopback_first_byte_timeout_ms, 60'000);
  ServingNode& n = start(2);
  // hold returns only after the node has accepted the connection, so the order of these two calls
  // decides which one is the oldest.
  hold("127.0.0.5", "");
  hold("127.0.0.6", "");
  const Console c = console_of([&] { EXPECT_TRUE(exchange(n.port(), msg(PingMessage{kMagic, 1}), "127.0.0.7").replied); });
  EXPECT_EQ(c.err, "idle inbound connection closed for a new one: max_peers=2 reached | peer=127.0.0.5\n");
  EXPECT_EQ(score_of(n, "127.0.0.7", 1), 1);
  EXPECT_EQ(saved_score(n, "127.0.0.5"), 0);  // closed for room, not for blame
}

TEST_F(InboundCapTest, AConnectionStillSendingItsFrameMakesRoomToo) {
  ScopedP2PLimits limits({4194304, 60'000, 8000, 300, -3});
  ServingNode& n = start(1);
  hold("127.0.0.5", "QEL");  // a frame begun, and then nothing
  const Console c = console_of([&] { EXPECT_TRUE(exchange(n.port(), msg(PingMessage{kMagic, 1}), "127.0.0.6").replied); });
  // Three bytes of a frame are enough to change the word from "idle" to "slow". The long read time
  // in the limits keeps the deadline from closing the connection first, which would cost it a
  // point.
  EXPECT_EQ(c.err, "slow inbound connection closed for a new one: max_peers=1 reached | peer=127.0.0.5\n");
  EXPECT_EQ(score_of(n, "127.0.0.6", 1), 1);
  EXPECT_EQ(saved_score(n, "127.0.0.5"), 0);  // closed for room, not for blame
}

// Sends each piece after its pause and reads the reply (within 5 s of the
// last piece).
Exchange exchange_in_pieces(std::uint16_t port, const std::vector<std::pair<int, std::string>>& pieces,
                            const char* source) {
  Exchange out;
  const int fd = connect_loopback(port, source);
  if (fd < 0) return out;
  for (const auto& [pause_ms, bytes] : pieces) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // The node may have closed by now, as it does when the deadline passes between two pieces.
    // MSG_NOSIGNAL turns that into a failed send in place of a signal that would end the process,
    // and whatever was received is still read below.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) break;
  }
  std::string received;
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The frame header is 8 bytes, so fewer than that is no reply. The length inside the header is
  // not compared with what arrived.
  out.replied = received.size() >= 8;
  if (out.replied) out.payload = received.substr(8);
  return out;
}

// The frame has one deadline from its first byte: a header that comes just
// in time does not buy the payload a deadline of its own.
TEST_F(InboundCapTest, AFrameMustArriveWholeWithinTheReadTimeOfItsFirstByte) {
  ScopedP2PLimits limits({4194304, 3000, 8000, 300, -3});
  ServingNode& n = start(8);
  const std::string ping = frame_of(msg(PingMessage{kMagic, 7}));
  const auto in_pieces = [&](int pause_ms, const char* source) {
    // Cut after byte 1 and after byte 8, the end of the header. With pauses of 2500 ms the header
    // is complete at 2.5 s and the payload at 5 s. Neither pause exceeds the 3000 ms limit, so a
    // deadline that started afresh at the payload would let the frame through.
    return exchange_in_pieces(n.port(), {{0, ping.substr(0, 1)}, {pause_ms, ping.substr(1, 7)}, {pause_ms, ping.substr(8)}},
                              source);
  };
  Exchange late;
  const Console c = console_of([&] { late = in_pieces(2500, "127.0.0.5"); });  // whole after 5 s
  EXPECT_FALSE(late.replied);
  EXPECT_NE(c.out.find("peer penalized | peer=127.0.0.5 score=-1 reason=framed read failed: p2p frame read timeout"),
            std::string::npos)
      << c.out;
  EXPECT_EQ(in_pieces(300, "127.0.0.6").payload, msg(PongMessage{kMagic, 7}));  // whole after 0.6 s
}

TEST_F(InboundCapTest, OneAddressGetsOnlyItsShare) {
  // Two settings change together, so a whole policy is built. The long first-byte time keeps both
  // silent connections in their places while the third is tried.
  P2PPolicy two_each;
  two_each.max_loopback_connections_per_address = 2;
  two_each.loopback_first_byte_timeout_ms = 60'000;
  testing::ScopedP2PPolicy policy(two_each);
  // With 64 places the table is far from full, so the refusal can come only from the share of the
  // address. The share refuses the newcomer and does not close an older connection for it.
  ServingNode& n = start(64);
  hold("127.0.0.5", "");
  hold("127.0.0.5", "");
  const Console c = console_of([&] { EXPECT_FALSE(exchange(n.port(), msg(PingMessage{kMagic, 1}), "127.0.0.5").replied); });
  EXPECT_EQ(c.err, "inbound connection refused: max_loopback_connections_per_address=2 reached | peer=127.0.0.5\n");
  EXPECT_TRUE(exchange(n.port(), msg(PingMessage{kMagic, 1}), "127.0.0.6").replied);
}

TEST_F(InboundCapTest, SilenceEndsAtTheFirstByteDeadline) {
  // (Test clients are all loopback.)
  testing::ScopedP2PPolicy policy(&P2PPolicy::loopback_first_byte_timeout_ms, 300);
  ServingNode& n = start(8);
  // Far sooner than the 8 s read time-out: the exchange gives up after 5 s.
  const Console c = console_of([&] { EXPECT_FALSE(exchange_bytes(n.port(), "", "127.0.0.5", 5000).replied); });
  EXPECT_NE(c.out.find("peer penalized | peer=127.0.0.5 score=-1 reason=framed read failed: p2p frame read timeout"),
            std::string::npos)
      << c.out;
}

// The table alone, for the remote addresses a test client on loopback
// cannot have (descriptor -1: no bytes ever wait).
TEST(InboundConnectionsTest, EachAddressHasItsShareAndLoopbackALargerOne) {
  InboundConnections table;
  std::vector<std::shared_ptr<InboundConnection>> held;
  // Keeps each admitted connection so that one can be released later. A refused admission has no
  // connection, only the text of the refusal.
  const auto admit = [&](const char* address, bool loopback, std::uint64_t max_peers) {
    InboundConnections::Admission a = table.admit(address, loopback, max_peers, -1);
    if (a.connection) held.push_back(a.connection);
    return a;
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(admit("192.0.2.1", false, 1000).connection) << i;
  EXPECT_EQ(admit("192.0.2.1", false, 1000).refusal,
            "inbound connection refused: max_connections_per_address=8 reached | peer=192.0.2.1");
  EXPECT_TRUE(admit("192.0.2.2", false, 1000).connection);  // another address has a share of its own
  // (127.0.0.1, shared by many peers, makes room instead: listener_test.)
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(admit("127.0.0.2", true, 1000).connection) << i;
  EXPECT_EQ(admit("127.0.0.2", true, 1000).refusal,
            "inbound connection refused: max_loopback_connections_per_address=32 reached | peer=127.0.0.2");
  // A place given back is free again.
  table.release(held.front());
  EXPECT_TRUE(admit("192.0.2.1", false, 1000).connection);
  // 8 remote connections, 1 from the second remote address and 32 from loopback make 41. The
  // release and the admission after it cancel out.
  EXPECT_EQ(table.size(), 41u);

  // The share is a setting.
  testing::ScopedP2PPolicy policy(&P2PPolicy::max_connections_per_address, 1);
  InboundConnections small;
  EXPECT_TRUE(small.admit("192.0.2.9", false, 10, -1).connection);
  EXPECT_FALSE(small.admit("192.0.2.9", false, 10, -1).connection);
}

TEST(InboundConnectionsTest, AFullTableClosesTheOldestUnreadOneOrRefuses) {
  InboundConnections table;
  // The times are passed in, so the three-second rule below is tested without waiting. All three
  // connections start at the same instant, and the order of admission decides which is the oldest.
  const auto t0 = std::chrono::steady_clock::now();
  auto first = table.admit("192.0.2.1", false, 3, -1, t0).connection;
  auto second = table.admit("192.0.2.2", false, 3, -1, t0).connection;
  auto third = table.admit("192.0.2.3", false, 3, -1, t0).connection;
  ASSERT_TRUE(first && second && third);
  // The oldest's request has been read: it stays. The next has sent part
  // of its frame: it is the slowest.
  ASSERT_TRUE(first->mark_active() && first->mark_serving());
  ASSERT_TRUE(second->mark_active());
  InboundConnections::Admission a = table.admit("192.0.2.4", false, 3, -1, t0);
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(a.evicted, "192.0.2.2");
  EXPECT_EQ(a.evicted_for, ClosedFor::slow);
  EXPECT_TRUE(second->evicted());
  EXPECT_FALSE(second->mark_serving());  // its task then ends quietly

  // The address just closed for room may not close another for room within
  // its first-byte deadline (3 s): a flood of idle connections from it
  // cannot close the newer ones before their first bytes arrive.
  const std::string full = "inbound connection refused: max_peers=3 reached | peer=192.0.2.2";
  // Tests both sides of the boundary: at 2999 ms the address is refused and no connection is
  // closed for it, at exactly 3000 ms it may take a place again.
  EXPECT_EQ(table.admit("192.0.2.2", false, 3, -1, t0 + std::chrono::milliseconds(2999)).refusal, full);
  EXPECT_FALSE(a.connection->evicted());
  InboundConnections::Admission later = table.admit("192.0.2.2", false, 3, -1, t0 + std::chrono::milliseconds(3000));
  ASSERT_TRUE(later.connection);
  // The first connection is being served and so is passed over. Two silent ones are left, and the
  // older goes, not the one admitted in the second's place.
  EXPECT_EQ(later.evicted, "192.0.2.3");
  EXPECT_EQ(later.evicted_for, ClosedFor::idle);
  EXPECT_FALSE(third->mark_active());

  // Now the three places are held by connections whose requests have been read. None may be
  // closed, so even an address that was never evicted is refused.
  for (const auto& read : {a.connection, later.connection}) ASSERT_TRUE(read->mark_active() && read->mark_serving());
  EXPECT_EQ(table.admit("192.0.2.5", false, 3, -1).refusal,
            "inbound connection refused: max_peers=3 reached | peer=192.0.2.5");
  EXPECT_EQ(table.size(), 3u);
}

TEST(InboundHelpersTest, DecodeTxMessageChecksInOrder) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{std::string(64, 'a'), 0, "s", "k"});
  tx.outputs.push_back(TxOutput{1, "a"});
  const std::string id = compute_txid_hex(tx);
  // Each request gets past the step that stopped the one above it and fails at the next: parsing,
  // network magic, message type, presence of data, the transaction itself and its id. A message
  // from another network is thus reported as that, though its transaction is good.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "tx message parse failed: "},
      {msg(TxMessage{9, id, compact_text(tx)}), "network magic mismatch: expected=1363496014 got=9"},
      {msg(PingMessage{kMagic, 1}), "message is not tx"},
      {msg(TxMessage{kMagic, id, std::nullopt}), "tx message has no data"},
      {msg(TxMessage{kMagic, id, "[]"}), "transaction deserialize failed: "},
      {msg(TxMessage{kMagic, "ab", compact_text(tx)}), "txid mismatch: expected=ab got=" + id},
  };
  for (const auto& [request, error] : cases) {
    auto decoded = decode_tx_message(request);
    ASSERT_FALSE(decoded) << request;
    EXPECT_TRUE(decoded.error().starts_with(error)) << decoded.error();
  }
  EXPECT_EQ(decode_tx_message(msg(TxMessage{kMagic, id, compact_text(tx)})), tx);
  // The phrase may stand anywhere in the text, with other words in front of it, but the match
  // minds capitals. Changing the wording of the validation error would therefore change what
  // counts as an orphan.
  EXPECT_TRUE(is_missing_utxo_error("x UTXO bulunamadı: a:1"));
  EXPECT_FALSE(is_missing_utxo_error("utxo bulunamadı"));
}

}  // namespace
}  // namespace qeln::p2p
