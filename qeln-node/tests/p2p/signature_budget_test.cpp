#include "p2p/signature_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qeln::p2p {
namespace {

using std::chrono::milliseconds;

// Each address's bucket holds one second's worth and refills at its rate;
// a request larger than what is left takes nothing; addresses do not share.
TEST(SignatureBudgetTest, EachAddressSpendsItsOwnSecondsWorth) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    const char* what;
    const char* address;
    std::uint64_t checks;
    int at_ms;
    bool taken;
  };
  const Step steps[] = {
      {"more than a second's worth, ever", "10.0.0.1", 101, 0, false},
      {"nothing is always free", "10.0.0.1", 0, 0, true},
      {"most of it", "10.0.0.1", 90, 0, true},
      {"more than is left", "10.0.0.1", 11, 0, false},
      {"the refusal took nothing", "10.0.0.1", 10, 0, true},
      {"another address has its own", "10.0.0.2", 100, 0, true},
      {"refilled for a tenth of a second", "10.0.0.1", 10, 100, true},
      {"and no more", "10.0.0.1", 1, 100, false},
      {"full again after a second, not fuller", "10.0.0.1", 100, 1200, true},
      {"empty after that", "10.0.0.1", 1, 1200, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(budget.take(s.address, s.checks, 100, t0 + milliseconds(s.at_ms)), s.taken) << s.what;
  }
  // Copies share the buckets.
  SignatureBudget copy = budget;
  EXPECT_FALSE(copy.take("10.0.0.2", 1, 100, t0));
}

// However many addresses come and go, the full buckets (what a new address
// gets anyway) are forgotten, and the others are kept.
TEST(SignatureBudgetTest, ManyAddressesDoNotResetASpentBucket) {
  SignatureBudget budget;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(budget.take("spender", 100, 100, t0));
  for (int i = 0; i < 5000; ++i) {
    budget.take("passer " + std::to_string(i), 1, 100, t0 + std::chrono::microseconds(i * 180));
  }
  const auto later = t0 + milliseconds(900);
  EXPECT_FALSE(budget.take("spender", 95, 100, later)) << "90 refilled, not a full bucket";
  EXPECT_TRUE(budget.take("spender", 89, 100, later));
}

TEST(SignatureBudgetTest, TheSharedAddressHasTheLargerRate) {
  EXPECT_EQ(signature_checks_per_second(true), kSharedSignatureChecksPerSecond);
  EXPECT_EQ(signature_checks_per_second(false), kSignatureChecksPerSecond);
  EXPECT_GT(kSharedSignatureChecksPerSecond, kSignatureChecksPerSecond);
}

}  // namespace
}  // namespace qeln::p2p
