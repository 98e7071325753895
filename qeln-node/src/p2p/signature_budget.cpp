#include "p2p/signature_budget.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace qeln::p2p {

namespace {

// Past this many addresses, those whose buckets are full again go: a full
// bucket is what an address never seen gets.
constexpr std::size_t kTrackedAddresses = 1024;

struct Bucket {
  double checks = 0;  // left
  std::chrono::steady_clock::time_point at;  // when `checks` was counted
  double per_second = 0;
};

double refilled(const Bucket& bucket, std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(bucket.per_second, bucket.checks + std::max(0.0, elapsed) * bucket.per_second);
}

}  // namespace

std::uint64_t signature_checks_per_second(bool shared_address) {
  return shared_address ? kSharedSignatureChecksPerSecond : kSignatureChecksPerSecond;
}

struct SignatureBudget::State {
  std::mutex mutex;
  std::unordered_map<std::string, Bucket> buckets;
};

SignatureBudget::SignatureBudget() : state_(std::make_shared<State>()) {}

bool SignatureBudget::take(const std::string& address, std::uint64_t checks, std::uint64_t per_second,
                           std::chrono::steady_clock::time_point now) {
  if (checks == 0) return true;
  std::lock_guard lock(state_->mutex);
  auto& buckets = state_->buckets;
  if (buckets.size() >= kTrackedAddresses && !buckets.contains(address)) {
    std::erase_if(buckets, [&](const auto& entry) { return refilled(entry.second, now) >= entry.second.per_second; });
  }
  const double rate = static_cast<double>(per_second);
  Bucket& bucket = buckets.try_emplace(address, Bucket{rate, now, rate}).first->second;
  bucket.per_second = rate;
  const double left = refilled(bucket, now);
  if (left < static_cast<double>(checks)) return false;
  bucket.checks = left - static_cast<double>(checks);
  bucket.at = now;
  return true;
}

}  // namespace qeln::p2p
