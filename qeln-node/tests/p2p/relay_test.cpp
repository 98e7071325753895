/*
 * Offers transactions to scripted fake peers and compares the exact text printed and the exact
 * request each peer received. A test starts its peers, passes their addresses to the relay through
 * capture(), which runs the coroutine to its end, and then reads the captured stdout for successes
 * and stderr for failures. The wallet tests go through relay_sent_transaction instead, which takes
 * a transfer's JSON reply and finds the transaction and the peers in two files that the fixture
 * and the tests write beforehand. Time-outs and size limits are lowered with ScopedP2PLimits
 * before the relay starts.
 */
#include "p2p/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "../ledger/chain_fixture.h"
#include "console_capture.h"
#include "fake_peer.h"
#include "ledger/chain_file.h"
#include "serving_node.h"
#include "ledger/clock.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "p2p/known_peers.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

using qeln::testing::ScratchDir;
using testing::compact_text;
using testing::FakePeer;
using testing::frame_of;
using testing::run_async;
using testing::ScopedP2PLimits;
using tcp = boost::asio::ip::tcp;

const std::string kPong = R"({"Pong":{"network_magic":1363496014,"nonce":7})";

// The signature and key are placeholders, which is enough for fake peers because they never check
// them. The test against a serving node builds a transfer from a wallet and a chain instead.
Transaction sample_tx(std::uint64_t value = 5000) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{std::string(64, 'a'), 0, "sig", "02ab"});
  tx.outputs.push_back(TxOutput{value, "qeln1receiver"});
  return tx;
}

// The payload without its frame, as FakePeer records it. The oversized-message test also takes its
// expected size from here, so that size leaves out the frame header.
std::string tx_request(const Transaction& tx) {
  return serialize_p2p_message(P2PMessage{transaction_relay_message(tx)});
}

// A port that refuses connections (bound, then closed).
std::string refusing_address() {
  // Port 0 lets the system pick a free port, and it has to be read before the close. The
  // io_context is never run, since bind and close are synchronous. The refusal holds as long as
  // nothing else takes the port in the meantime.
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  a.close();
  return addr;
}

using Captured = testing::Console;

// What running `task` to its end printed.
template <class Task>
Captured capture(Task task) {
  return testing::console_of([&] { run_async(std::move(task)); });
}

// Other tests compare requests with tx_request(), which itself calls transaction_relay_message(),
// so a wrong field would match itself there. Here the fields are compared with values obtained
// separately.
TEST(RelayTest, MessageCarriesTheRecomputedIdAndCompactJson) {
  const Transaction tx = sample_tx();
  const TxMessage m = transaction_relay_message(tx);
  EXPECT_EQ(m.network_magic, network_magic());
  EXPECT_EQ(m.txid, compute_txid_hex(tx));
  EXPECT_EQ(m.data, compact_text(tx));
}

// A reply counts as ok once its frame is accepted: "plain text" is no JSON and still gives an ok
// line. The foreign peer's frame carries 0x54455354, which the error prints in decimal as
// 1413829460.
TEST(RelayTest, EveryListedPeerInOrderWithOneLineEach) {
  FakePeer good(FakePeer::answering(frame_of(kPong)));
  FakePeer foreign(FakePeer::answering(frame_of(kPong, 0x54455354)));
  FakePeer not_json(FakePeer::answering(frame_of("plain text")));
  const std::string refused = refusing_address();
  const Transaction tx = sample_tx();

  std::vector<std::string> peers = {refused, good.address(), foreign.address(), not_json.address(), good.address()};
  const Captured c = capture(relay_to_known_peers(peers, tx));

  // Successes go to stdout and failures to stderr, and each stream keeps list order by itself. The
  // five entries give three ok lines and two failures.
  EXPECT_EQ(c.out, "tx relay ok | peer=" + good.address() + " response=" + kPong + "\n" +
                       "tx relay ok | peer=" + not_json.address() + " response=plain text\n" +
                       "tx relay ok | peer=" + good.address() + " response=" + kPong + "\n");
  EXPECT_EQ(c.err, "tx relay failed | peer=" + refused + " err=Connection refused\n" +
                       "tx relay failed | peer=" + foreign.address() +
                       " err=frame network magic mismatch: expected=1363496014 got=1413829460\n");
  // Listed twice, sent twice; each peer got exactly the relay message.
  EXPECT_EQ(good.requests(), std::vector<std::string>(2, tx_request(tx)));
  // The foreign peer is rejected for the magic of its answer, so by then it already holds the
  // request.
  EXPECT_EQ(foreign.requests(), std::vector<std::string>{tx_request(tx)});
}

// Peers that answer only once all `count` of them hold a request: a relay
// that offered one peer after another would never see an answer.
struct Rendezvous {
  explicit Rendezvous(int count) : count(count) {}
  // The script keeps a pointer to this object and runs on the peer's thread, so a Rendezvous must
  // be declared before its peers and outlive them.
  FakePeer::Script script(std::string reply) {
    return [this, reply](FakePeer& peer, tcp::socket& s) {
      peer.read_request(s);
      std::unique_lock lock(mutex);
      ++arrived;
      all_there.notify_all();
      // The ten seconds keep a failing test from hanging: a peer that waits them out sends no
      // reply. The lock is released before sending, so that one peer's write does not hold up the
      // others.
      if (all_there.wait_for(lock, std::chrono::seconds(10), [this] { return arrived >= this->count; })) {
        lock.unlock();
        testing::send_bytes(s, reply);
      }
    };
  }
  int count;
  // Guarded by the mutex and never lowered, so a peer that arrives after the count is reached
  // answers at once.
  int arrived = 0;
  std::mutex mutex;
  std::condition_variable all_there;
};

// The six peers answer only if six offers are open together, so this also needs the relay's
// default number of simultaneous offers to be at least six.
TEST(RelayTest, PeersAreOfferedAtOnceAndTheLinesKeepListOrder) {
  constexpr int kPeers = 6;
  Rendezvous meeting(kPeers);
  std::vector<std::unique_ptr<FakePeer>> fakes;
  std::vector<std::string> peers;
  std::string out;
  for (int i = 0; i < kPeers; ++i) {
    const std::string pong = R"({"Pong":{"network_magic":1363496014,"nonce":)" + std::to_string(i) + "}}";
    fakes.push_back(std::make_unique<FakePeer>(meeting.script(frame_of(pong))));
    peers.push_back(fakes.back()->address());
    out += "tx relay ok | peer=" + peers.back() + " response=" + pong + "\n";
  }
  const std::string refused = refusing_address();
  // The expected stdout was built before this insert and stays valid, because the refused peer
  // prints to stderr. It is not counted in the rendezvous either.
  peers.insert(peers.begin() + 2, refused);  // fails at once, printed in its place
  const Captured c = capture(relay_to_known_peers(peers, sample_tx()));
  EXPECT_EQ(c.out, out);
  EXPECT_EQ(c.err, "tx relay failed | peer=" + refused + " err=Connection refused\n");

  // Offered one at a time, the first of two such peers waits out its read
  // time-out before the second is asked (who then finds the first there).
  ScopedP2PLimits limits({4194304, 200, 8000, 300, -3});
  Rendezvous pair(2);
  FakePeer a(pair.script(frame_of(kPong)));
  FakePeer b(pair.script(frame_of(kPong)));
  // With one offer at a time, a raises the count to 1 and waits for a second arrival while the
  // relay's read times out. The offer to b then raises it to 2, so b answers immediately. The read
  // time-out must stay well below the rendezvous's ten seconds.
  const Captured one_by_one = capture(relay_to_known_peers({a.address(), b.address()}, sample_tx(), 1));
  EXPECT_EQ(one_by_one.err, "tx relay failed | peer=" + a.address() + " err=p2p frame read timeout\n");
  EXPECT_EQ(one_by_one.out, "tx relay ok | peer=" + b.address() + " response=" + kPong + "\n");
}

TEST(RelayTest, EmptyListSendsNothing) {
  const Captured c = capture(relay_to_known_peers({}, sample_tx()));
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
}

// A raw newline would split the peer's single line, and a raw escape byte could start a terminal
// sequence. Both come out as \x and two upper-case hex digits, while the printable "[2J" stays as
// it is.
TEST(RelayTest, ControlCharactersOfTheReplyAreEscaped) {
  FakePeer peer(FakePeer::answering(frame_of("line\nbreak\x1b[2J")));
  const Captured c = capture(relay_to_known_peers({peer.address()}, sample_tx()));
  EXPECT_EQ(c.out, "tx relay ok | peer=" + peer.address() + " response=line\\x0Abreak\\x1B[2J\n");
}

TEST(RelayTest, OversizedMessageReachesNoPeerAndTheLoopGoesOn) {
  ScopedP2PLimits limits({200, 8000, 8000, 300, -3});
  FakePeer a(FakePeer::answering(frame_of(kPong)));
  FakePeer b(FakePeer::answering(frame_of(kPong)));
  Transaction big = sample_tx();
  // The 300-character receiver alone takes the message past the limit of 200, whatever the rest
  // adds.
  big.outputs.push_back(TxOutput{1, std::string(300, 'x')});
  const std::size_t size = tx_request(big).size();

  const Captured c = capture(relay_to_known_peers({a.address(), b.address()}, big));
  const std::string err = " err=frame payload too large: size=" + std::to_string(size) + " max=200\n";
  EXPECT_EQ(c.err, "tx relay failed | peer=" + a.address() + err + "tx relay failed | peer=" + b.address() + err);
  EXPECT_EQ(c.out, "");
  // Connected, but not one byte arrived. The peers' threads record the
  // closed connection on their own time.
  for (int i = 0; i < 200 && (a.requests().empty() || b.requests().empty()); ++i) {
    // Up to 200 rounds of 10 ms give the peers' threads about two seconds to record the
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One empty string means a connection that carried no bytes; an empty vector would mean that no
  // connection had been recorded.
  EXPECT_EQ(a.requests(), std::vector<std::string>{""});
  EXPECT_EQ(b.requests(), std::vector<std::string>{""});
}

// The peer reads the whole request first, so the offer fails while waiting for the reply and not
// while connecting or sending.
TEST(RelayTest, SilentPeerFailsAfterTheReadTimeout) {
  ScopedP2PLimits limits({4194304, 200, 8000, 300, -3});
  FakePeer silent([](FakePeer& p, tcp::socket& s) {
    p.read_request(s);
    testing::stay_silent(s);
  });
  const Captured c = capture(relay_to_known_peers({silent.address()}, sample_tx()));
  EXPECT_EQ(c.err, "tx relay failed | peer=" + silent.address() + " err=p2p frame read timeout\n");
}

TEST(RelayTest, ARelayedTransactionReachesTheNodesMempoolFile) {
  ScratchDir dir;
  const auto miner = qeln::testing::test_wallet("miner");
  const Chain chain = qeln::testing::make_chain(3, miner);
  ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
  testing::ServingNode node(dir.path());
  const Transaction tx = qeln::testing::make_transfer(chain, miner, "qeln1receiver", 5'000, 20'000);
  ::testing::internal::CaptureStdout();
  // The node drives the relay itself here instead of capture(), so stdout is captured by hand
  // around the run.
  node.run(relay_to_known_peers({node.address()}, tx));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tx relay ok | peer=" + node.address() + " response={\"HelloAck\""), std::string::npos) << out;
  // An ok line only shows that the node answered. The mempool is loaded right after the relay
  // ends, so the transaction must be on disk by then.
  auto pool = load_mempool(dir / "mempool.json");
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->transactions.contains(compute_txid_hex(tx)));
}

// ---- wallet transfers

class SentTransferTest : public ::testing::Test {
 protected:
  // No known-peers file is written here: each test saves its own list, and one depends on the file
  // being absent at first.
  void SetUp() override {
    Mempool pool = new_mempool();
    pool.transactions.emplace(txid, tx);
    sync_first_seen(pool, unix_now());
    ASSERT_TRUE(save_mempool(pool, mempool_path));
  }

  Captured relay(const std::string& reply) {
    return capture(relay_sent_transaction(reply, mempool_path.string(), peers_path.string()));
  }

  // Members are initialised in this order: the paths need dir, and txid needs tx.
  ScratchDir dir;
  std::filesystem::path mempool_path = dir / "mempool.json";
  std::filesystem::path peers_path = dir / "known_peers.json";
  Transaction tx = sample_tx();
  std::string txid = compute_txid_hex(tx);
  FakePeer peer{FakePeer::answering(frame_of(kPong))};
};

TEST_F(SentTransferTest, SuccessfulTransferIsRelayedFromTheMempoolFile) {
  ASSERT_TRUE(save_known_peers({peer.address()}, peers_path));
  // The extra "amount" field and the space after the closing brace do not stop the relay, whereas
  // the next test shows that trailing text does.
  const Captured c = relay(R"({"success":true,"txid":")" + txid + R"(","amount":1} )");
  EXPECT_EQ(c.out, "tx relay ok | peer=" + peer.address() + " response=" + kPong + "\n");
  EXPECT_EQ(peer.requests(), std::vector<std::string>{tx_request(tx)});
}

TEST_F(SentTransferTest, NothingIsRelayedUnlessTheReplyNamesAPooledSuccess) {
  ASSERT_TRUE(save_known_peers({peer.address()}, peers_path));
  // The txid must contain at least one hex letter, or this copy would equal it and the transaction
  // would be relayed.
  const std::string upper = [&] {
    std::string t = txid;
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  }();
  // The pool and the peer list are both good, so the reply alone decides. "success" must be the
  // boolean true, since "true" and 1 are refused, and "txid" must be a string that matches a pool
  // key exactly, including case.
  const std::vector<std::string> replies = {
      R"({"error":"insufficient funds","details":"x"})",
      "not json",
      R"({"success":true,"txid":")" + txid + R"("} trailing)",
      R"([true])",
      R"({"success":"true","txid":")" + txid + R"("})",
      R"({"success":1,"txid":")" + txid + R"("})",
      R"({"success":false,"txid":")" + txid + R"("})",
      R"({"success":true})",
      R"({"success":true,"txid":""})",
      R"({"success":true,"txid":7})",
      R"({"success":true,"txid":")" + upper + R"("})",
      R"({"success":true,"txid":")" + std::string(64, 'b') + R"("})",
  };
  for (const std::string& reply : replies) {
    const Captured c = relay(reply);
    EXPECT_EQ(c.out + c.err, "") << reply;
  }
  EXPECT_EQ(peer.connections(), 0);
}

// The steps build on each other. Once the live peer is saved, only the mempool file stands in the
// way, first unreadable and then absent.
TEST_F(SentTransferTest, NothingIsRelayedWithoutPeersOrMempool) {
  const std::string ok = R"({"success":true,"txid":")" + txid + R"("})";
  EXPECT_EQ(relay(ok).out, "");  // no known-peers file
  ASSERT_TRUE(save_known_peers({}, peers_path));
  EXPECT_EQ(relay(ok).out, "");  // an empty list
  ASSERT_TRUE(save_known_peers({peer.address()}, peers_path));
  qeln::testing::put_file_bytes(mempool_path, "{broken");
  EXPECT_EQ(relay(ok).out, "");  // a mempool file that does not load
  std::filesystem::remove(mempool_path);
  EXPECT_EQ(relay(ok).out, "");
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(SentTransferTest, AllPeersTriedBeforeCompletingEvenWhenTheFirstFails) {
  const std::string refused = refusing_address();
  ASSERT_TRUE(save_known_peers({refused, peer.address()}, peers_path));
  const Captured c = relay(R"({"success":true,"txid":")" + txid + R"("})");
  EXPECT_EQ(c.err, "tx relay failed | peer=" + refused + " err=Connection refused\n");
  EXPECT_EQ(c.out, "tx relay ok | peer=" + peer.address() + " response=" + kPong + "\n");
  // Completion means the peer has its request already.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(SentTransferTest, TheReplyWaitsForTheLastOfferToEnd) {
  // The offers run at once: the others end at once, the silent one only at
  // its read time-out, and completion (the transfer's reply) comes after it.
  ScopedP2PLimits limits({4194304, 300, 8000, 300, -3});
  FakePeer silent([](FakePeer& p, tcp::socket& s) {
    p.read_request(s);
    testing::stay_silent(s);
  });
  FakePeer second{FakePeer::answering(frame_of(kPong))};
  ASSERT_TRUE(save_known_peers({peer.address(), silent.address(), second.address()}, peers_path));
  const Captured c = relay(R"({"success":true,"txid":")" + txid + R"("})");
  EXPECT_EQ(c.out, "tx relay ok | peer=" + peer.address() + " response=" + kPong + "\ntx relay ok | peer=" +
                       second.address() + " response=" + kPong + "\n");
  // The silent peer sits in the middle of the list. Its time-out line is already captured when the
  // relay returns, which shows that completion waited for it.
  EXPECT_EQ(c.err, "tx relay failed | peer=" + silent.address() + " err=p2p frame read timeout\n");
}

}  // namespace
}  // namespace qeln::p2p
