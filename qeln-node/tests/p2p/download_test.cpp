#include "p2p/download.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/reply_budget.h"
#include "p2p/settings.h"
#include "serving_node.h"

namespace qeln::p2p {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Refusal = ReplyBudget::Refusal;
using namespace testing;
using tcp = boost::asio::ip::tcp;

// ---- the reply budget's wait for a turn

struct Answer {
  std::optional<bool> admitted;
  Clock::duration after{};  // from the ask
};

asio::awaitable<void> ask(std::shared_ptr<ReplyBudget> budget, std::size_t i, std::uint64_t length,
                          std::shared_ptr<Answer> answer) {
  const Clock::time_point start = Clock::now();
  answer->admitted = co_await budget->admit(i, length);
  answer->after = Clock::now() - start;
}

std::shared_ptr<Answer> ask_on(asio::io_context& io, const std::shared_ptr<ReplyBudget>& budget, std::size_t i,
                               std::uint64_t length) {
  auto answer = std::make_shared<Answer>();
  asio::co_spawn(io, ask(budget, i, length, answer), asio::detached);
  return answer;
}

constexpr auto kTurnWait = std::chrono::milliseconds(500);

// Reply 1 (500 bytes) comes before reply 0, with no room for both at the
// largest frame (600 of 1000): it waits. What then happens to reply 0
// decides it, at once; when nothing does, its own deadline refuses it.
TEST(ReplyBudgetTest, AReplyWaitingForItsTurnIsDecidedByTheOneBelowOrByItsDeadline) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&, const std::shared_ptr<ReplyBudget>&)> below;  // reply 0's fate
    bool admitted;
    Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"the one below fails", [](auto&, const auto& budget) { budget->finished(0); }, true, Refusal::none},
      {"the one below leaves room", [](auto& io, const auto& budget) { ask_on(io, budget, 0, 100); }, true,
       Refusal::none},
      {"the one below fills the budget", [](auto& io, const auto& budget) { ask_on(io, budget, 0, 900); }, false,
       Refusal::over_cap},
      {"the download ends", [](auto&, const auto& budget) { budget->close(); }, false, Refusal::over_cap},
      {"nothing comes of the one below", [](auto&, const auto&) {}, false, Refusal::timed_out},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto budget = std::make_shared<ReplyBudget>(3, 1000, 600, kTurnWait);
    auto waiting = ask_on(io, budget, 1, 500);
    io.poll();
    ASSERT_FALSE(waiting->admitted) << c.name;  // parked
    c.below(io, budget);
    io.run();
    ASSERT_TRUE(waiting->admitted) << c.name;
    EXPECT_EQ(*waiting->admitted, c.admitted) << c.name;
    EXPECT_EQ(budget->refusal(1), c.refusal) << c.name;
    if (c.refusal == Refusal::timed_out) {
      EXPECT_GE(waiting->after, kTurnWait) << c.name;
    } else {
      EXPECT_LT(waiting->after, kTurnWait) << c.name;
    }
  }
}

// The time-out refuses the reply that waited and nothing else: the one
// below is decided as before, and the one above finds the room it would
// have had, the refused reply holding none of it.
TEST(ReplyBudgetTest, ATimedOutReplyAloneIsRefused) {
  asio::io_context io;
  auto budget = std::make_shared<ReplyBudget>(3, 1000, 600, std::chrono::milliseconds(50));
  auto late = ask_on(io, budget, 1, 500);
  io.run();
  io.restart();
  ASSERT_EQ(late->admitted, false);
  EXPECT_EQ(budget->refusal(1), Refusal::timed_out);
  auto below = ask_on(io, budget, 0, 400);
  auto above = ask_on(io, budget, 2, 600);
  io.run();
  EXPECT_EQ(below->admitted, true);
  EXPECT_EQ(above->admitted, true);
  EXPECT_EQ(budget->refusal(0), Refusal::none);
  EXPECT_EQ(budget->refusal(2), Refusal::none);
}

// ---- the download

std::string block_reply(const Block& b) {
  return testing::wire_text(BlockMessage{network_magic(), b.header.height, block_hash_hex(b.header),
                                         b.transactions.size(), testing::compact_text(b)});
}

// Two blocks from a peer whose first block's reply comes late, while the
// second's comes at once with no room for both at the largest frame: the
// second waits for its turn. Under the usual turn wait, the first's reply
// comes within it and both are kept; under a shorter one, the download ends
// at the second block, and not by the peer's doing.
TEST(DownloadTest, AReplyWaitingPastItsTurnWaitEndsTheDownloadAtItsBlockAsNoFaultOfThePeer) {
  const auto miner = test_wallet("miner");
  const Chain base = make_chain(2, miner);
  Chain remote = base;
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(append_block(remote, make_block(remote, {}, test_wallet("rival").address)));
  const HeadersMessage page = headers_reply(remote, GetHeadersMessage{network_magic(), 2, {}, 2048});
  ASSERT_EQ(page.headers.size(), 2u);
  testing::ScopedP2PPolicy scoped(&P2PPolicy::max_sync_memory_bytes, 50'000);
  FakePeer peer([&remote](FakePeer& fake, tcp::socket& s) {
    auto request = deserialize_p2p_message(fake.read_request(s));
    if (!request) return;
    const auto* asked = std::get_if<GetBlockMessage>(&request->body);
    if (asked == nullptr) return;
    if (asked->height == 3) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    testing::send_bytes(s, frame_of(block_reply(remote.blocks.at(asked->height))));
  });

  struct Case {
    const char* name;
    std::chrono::milliseconds turn_wait;
    std::size_t kept;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"the usual turn wait", reply_turn_wait(peer.address()), 2, std::nullopt},
      {"a turn wait shorter than the first reply takes", std::chrono::milliseconds(100), 1,
       "getblock failed at height 4: block reply timed out after 100 ms waiting for room within "
       "max_sync_memory_bytes=50000"},
  };
  for (const Case& c : cases) {
    std::string address = peer.address();
    std::string ancestor = page.common_ancestor_hash;
    SyncPace pace;
    Download download = run_async(download_blocks(address, page.headers, std::move(ancestor),
                                                  DownloadLimits{2, c.turn_wait}, pace));
    EXPECT_EQ(download.blocks.size(), c.kept) << c.name;
    EXPECT_EQ(download.checks.size(), c.kept) << c.name;
    EXPECT_EQ(download.error, c.error) << c.name;
    if (c.error) {
      EXPECT_FALSE(download.error_by_peer) << c.name;
    }
    EXPECT_FALSE(download.capped) << c.name;
    ASSERT_FALSE(download.blocks.empty()) << c.name;
    EXPECT_EQ(download.blocks[0], remote.blocks[3]) << c.name;
  }
}

}  // namespace
}  // namespace qeln::p2p
