#include "p2p/signature_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qeln::p2p {
namespace {

using std::chrono::milliseconds;
using Claim = SignatureBudget::Claim;
using Status = Claim::Status;

SignatureOffer offer(const std::string& address, std::uint64_t checks, std::vector<std::string> keys = {"k"},
                     std::uint64_t bytes = 100) {
  return SignatureOffer{address, 100, checks, bytes, std::move(keys)};
}

// Checks taken and all made: spent.
void spend(Claim& claim) { claim.settle(claim.offer().checks, {}, false); }

// `checks` taken at `at` on the open lane, one at a time, until the open
// lane's part is spent.
void drain_open_lane(SignatureBudget& budget, const std::string& address, SignatureBudget::Clock::time_point at) {
  for (;;) {
    Claim c = budget.claim(offer(address, 1, {"flooder"}), at);
    if (c.status() != Status::taken) return;
    spend(c);
  }
}

// Each address's bucket holds one second's worth and refills at its rate;
// the open lane takes only what lies above the bucket's lower half; a claim
// it cannot take now waits and, dropped, took nothing; addresses do not
// share.
TEST(SignatureBudgetTest, EachAddressSpendsItsOwnSecondsWorth) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    const char* what;
    const char* address;
    std::uint64_t checks;
    int at_ms;
    Status status;
  };
  const Step steps[] = {
      {"more than the upper half waits, even in a full bucket", "10.0.0.1", 51, 0, Status::waiting},
      {"nothing is always taken", "10.0.0.1", 0, 0, Status::taken},
      {"most of the upper half", "10.0.0.1", 40, 0, Status::taken},
      {"more than is left", "10.0.0.1", 11, 0, Status::waiting},
      {"the wait took nothing", "10.0.0.1", 10, 0, Status::taken},
      {"another address has its own", "10.0.0.2", 50, 0, Status::taken},
      {"refilled for a tenth of a second", "10.0.0.1", 10, 100, Status::taken},
      {"and no more", "10.0.0.1", 1, 100, Status::waiting},
      {"full again after a second, not fuller", "10.0.0.1", 50, 1200, Status::taken},
      {"spent again after that", "10.0.0.1", 1, 1200, Status::waiting},
  };
  for (const Step& s : steps) {
    Claim c = budget.claim(offer(s.address, s.checks), t0 + milliseconds(s.at_ms));
    EXPECT_EQ(c.status(), s.status) << s.what;
    if (c.status() == Status::taken) spend(c);
  }
  // Copies share the buckets.
  SignatureBudget copy = budget;
  EXPECT_EQ(copy.claim(offer("10.0.0.2", 1), t0).status(), Status::waiting);
}

// However many addresses come and go, the full buckets (what a new address
// gets anyway) are forgotten, and the others are kept.
TEST(SignatureBudgetTest, ManyAddressesDoNotResetASpentBucket) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  Claim spender = budget.claim(offer("spender", 50), t0);
  ASSERT_EQ(spender.status(), Status::taken);
  spend(spender);
  for (int i = 0; i < 5000; ++i) {
    Claim passer = budget.claim(offer("passer " + std::to_string(i), 1), t0 + std::chrono::microseconds(i * 90));
    spend(passer);
  }
  const auto later = t0 + milliseconds(450);
  EXPECT_EQ(budget.claim(offer("spender", 46), later).status(), Status::waiting) << "45 refilled, not a full bucket";
  EXPECT_EQ(budget.claim(offer("spender", 45), later).status(), Status::taken);
}

// A transaction takes what it may need and gives back what it did not use:
// one whose first signature fails pays one check, not one per signature.
TEST(SignatureBudgetTest, OnlyTheChecksMadeAreSpent) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  {
    Claim c = budget.claim(offer("10.0.0.1", 50), t0);
    ASSERT_EQ(c.status(), Status::taken);
    c.settle(1, {}, false, t0);
  }
  Claim next = budget.claim(offer("10.0.0.1", 49), t0);
  EXPECT_EQ(next.status(), Status::taken) << "49 came back";
  spend(next);
  EXPECT_EQ(budget.claim(offer("10.0.0.1", 1), t0).status(), Status::waiting);
  // Taken and dropped unchecked: all of it comes back.
  std::optional<Claim> unchecked(budget.claim(offer("10.0.0.2", 50), t0));
  EXPECT_EQ(unchecked->status(), Status::taken);
  unchecked.reset();
  EXPECT_EQ(budget.claim(offer("10.0.0.2", 50), t0).status(), Status::taken);
}

// Keys with a record (a transaction verified under them that the pool
// took) have the bucket's lower half, which a flood of transactions under
// other keys cannot reach, and go first when both wait.
TEST(SignatureBudgetTest, TheKeptLaneHasTheLowerHalfAndGoesFirst) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string shared = "127.0.0.1";
  {
    Claim first = budget.claim(offer(shared, 1, {"alice"}), t0);
    ASSERT_EQ(first.lane(), SignatureLane::open);
    first.settle(1, {}, true, t0);
  }
  EXPECT_TRUE(budget.holds_record("alice", t0));
  drain_open_lane(budget, shared, t0);

  Claim kept = budget.claim(offer(shared, 30, {"alice"}), t0);
  EXPECT_EQ(kept.lane(), SignatureLane::kept);
  EXPECT_EQ(kept.status(), Status::taken) << "from the lower half";
  spend(kept);
  // One key without a record puts the transaction in the open lane.
  EXPECT_EQ(budget.claim(offer(shared, 1, {"alice", "mallory"}), t0).lane(), SignatureLane::open);

  // 20 left: an open waiter, then a kept one that needs 30.
  Claim open = budget.claim(offer(shared, 1, {"mallory"}), t0);
  Claim second = budget.claim(offer(shared, 30, {"alice"}), t0);
  ASSERT_EQ(open.status(), Status::waiting);
  ASSERT_EQ(second.status(), Status::waiting);
  EXPECT_GT(open.retry_at(t0), second.retry_at(t0));
  const auto later = t0 + milliseconds(400);  // 20 + 40 refilled
  EXPECT_EQ(open.retry(later), Status::waiting) << "the kept lane goes first";
  EXPECT_EQ(second.retry(later), Status::taken);
  spend(second);
  EXPECT_EQ(open.retry(later), Status::waiting) << "30 left, below the lower half";
  EXPECT_EQ(open.retry(t0 + milliseconds(900)), Status::taken);
}

// Whatever the pool does not take (a signature failed, or it refused the
// transaction) strikes the records of the keys it was checked under; what
// it takes gives every key of the offer a record, which lasts a day unless
// renewed, and the table stays bounded.
TEST(SignatureBudgetTest, RecordsComeWithThePoolAndGoWithARefusal) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  auto settled = [&](std::vector<std::string> keys, std::vector<std::string> checked, bool pooled) {
    Claim c = budget.claim(offer("10.0.0.1", 1, std::move(keys)), t0);
    ASSERT_EQ(c.status(), Status::taken);
    c.settle(1, checked, pooled, t0);
  };
  settled({"a", "b", "c"}, {"a", "b", "c"}, true);
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(budget.holds_record(key, t0)) << key;
  settled({"a", "b", "c"}, {"a", "b"}, false);  // b's signature failed: c was never looked at
  EXPECT_FALSE(budget.holds_record("a", t0));
  EXPECT_FALSE(budget.holds_record("b", t0));
  EXPECT_TRUE(budget.holds_record("c", t0));
  EXPECT_FALSE(budget.holds_record("c", t0 + kRecordLife));

  for (std::size_t i = 0; i < kRecordedKeys; ++i) {
    Claim c = budget.claim(offer("10.0.0.2", 1, {"key " + std::to_string(i)}), t0);
    c.settle(0, {}, true, t0);
  }
  EXPECT_FALSE(budget.holds_record("c", t0)) << "the least recent goes first";
  EXPECT_TRUE(budget.holds_record("key 0", t0));

  // Ids whose signatures all verified, bounded alike.
  budget.remember_verified("tx 0");
  EXPECT_TRUE(budget.verified_before("tx 0"));
  EXPECT_FALSE(budget.verified_before("tx 1"));
  for (std::size_t i = 1; i <= kVerifiedTransactions; ++i) budget.remember_verified("tx " + std::to_string(i));
  EXPECT_FALSE(budget.verified_before("tx 0"));
  EXPECT_TRUE(budget.verified_before("tx 1"));
}

// Claims that must wait take their turn in arrival order, in a queue
// bounded per address and lane and in all (count and bytes); one whose turn
// has not come by the end of its wait is refused and leaves its place.
TEST(SignatureBudgetTest, WaitersTakeTheirTurnInOrderWithinBoundsAndForAWhile) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  drain_open_lane(budget, "10.0.0.1", t0);
  std::vector<Claim> queue;
  for (std::size_t i = 0; i < kWaitingPerLane; ++i) {
    queue.push_back(budget.claim(offer("10.0.0.1", 1), t0));
    EXPECT_EQ(queue.back().status(), Status::waiting) << i;
  }
  EXPECT_EQ(budget.claim(offer("10.0.0.1", 1), t0).status(), Status::refused) << "the lane's queue is full";
  EXPECT_EQ(budget.claim(offer("10.0.0.1", 1, {}), t0).status(), Status::refused);

  // One check comes every 10 ms: the first waiter's, then the second's.
  EXPECT_LE(queue[0].retry_at(t0), t0 + milliseconds(11));
  EXPECT_GT(queue[1].retry_at(t0), queue[0].retry_at(t0));
  const auto at = t0 + milliseconds(10);
  EXPECT_EQ(queue[1].retry(at), Status::waiting) << "not its turn";
  EXPECT_EQ(queue[0].retry(at), Status::taken);
  spend(queue[0]);
  // Its place is free again.
  Claim ninth = budget.claim(offer("10.0.0.1", 1), at);
  EXPECT_EQ(ninth.status(), Status::waiting);
  // What lies beyond the waiters' needs does not sit idle while they wait
  // for their timers: a newcomer takes it.
  const auto later = t0 + milliseconds(200);  // 19 more: 69
  Claim newcomer = budget.claim(offer("10.0.0.1", 1), later);
  EXPECT_EQ(newcomer.status(), Status::taken) << "8 waiting, 1, and the lower half: 59";
  spend(newcomer);
  EXPECT_EQ(budget.claim(offer("10.0.0.1", 11), later).status(), Status::refused) << "69 - 1 < 8 + 11 + 50; full";

  // All addresses together: a count and bytes.
  std::vector<Claim> others;
  for (int a = 2; others.size() + queue.size() < kWaitingInAll; ++a) {
    const std::string address = "10.0.0." + std::to_string(a);
    drain_open_lane(budget, address, t0);
    for (std::size_t i = 0; i < kWaitingPerLane && others.size() + queue.size() < kWaitingInAll; ++i) {
      others.push_back(budget.claim(offer(address, 1), t0));
      ASSERT_EQ(others.back().status(), Status::waiting);
    }
  }
  drain_open_lane(budget, "10.0.1.1", t0);
  EXPECT_EQ(budget.claim(offer("10.0.1.1", 1), t0).status(), Status::refused) << "the queue is full in all";
  others.clear();
  EXPECT_EQ(budget.claim(offer("10.0.1.1", 1, {"k"}, kWaitingBytesInAll), t0).status(), Status::refused)
      << "too many bytes";

  // More than the open lane can ever take: refused at the end of its wait.
  Claim never = budget.claim(offer("10.0.1.1", 51), t0);
  ASSERT_EQ(never.status(), Status::waiting);
  EXPECT_LE(never.retry_at(t0), t0 + kSignatureWait);
  EXPECT_EQ(never.retry(t0 + kSignatureWait - milliseconds(1)), Status::waiting);
  EXPECT_EQ(never.retry(t0 + kSignatureWait), Status::refused);
}

// The offer names each signing key once, in input order, and the checks
// its distinct key and signature pairs need; the keys checked are those up
// to the first signature that failed.
TEST(SignatureBudgetTest, AnOfferNamesItsKeysAndTheKeysChecked) {
  Transaction tx;
  tx.version = 1;
  const std::pair<const char*, const char*> signed_by[] = {{"ka", "s1"}, {"kb", "s2"}, {"ka", "s1"}, {"kc", "s3"}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    tx.inputs.push_back(TxInput{std::string(64, 'a'), i, signed_by[i].second, signed_by[i].first});
  }
  const SignatureOffer o = signature_offer(tx, "127.0.0.1", 2000, 321);
  EXPECT_EQ(o.keys, (std::vector<std::string>{"ka", "kb", "kc"}));
  EXPECT_EQ(o.checks, 3u);
  EXPECT_EQ(o.bytes, 321u);

  struct Case {
    const char* what;
    std::vector<bool> verdicts;
    std::vector<std::string> checked;
  };
  const Case cases[] = {
      {"all verified", {true, true, true, true}, {"ka", "kb", "kc"}},
      {"the second failed", {true, false, false, false}, {"ka", "kb"}},
      {"the first failed", {false, false, false, false}, {"ka"}},
  };
  for (const Case& c : cases) {
    TxChecks checks;
    checks.inputs.resize(4);
    for (std::size_t i = 0; i < 4; ++i) checks.inputs[i].signature = c.verdicts[i];
    EXPECT_EQ(checked_keys(tx, checks), c.checked) << c.what;
  }
}

TEST(SignatureBudgetTest, TheSharedAddressHasTheLargerRate) {
  EXPECT_EQ(signature_checks_per_second(true), kSharedSignatureChecksPerSecond);
  EXPECT_EQ(signature_checks_per_second(false), kSignatureChecksPerSecond);
  EXPECT_GT(kSharedSignatureChecksPerSecond, kSignatureChecksPerSecond);
}

}  // namespace
}  // namespace qeln::p2p
