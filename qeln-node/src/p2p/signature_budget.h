#pragma once
// How many signature verifications the transactions a peer address sends
// may cost the node a second. Each address has a bucket that refills at its
// rate up to one second's worth; a transaction's signatures are verified
// only when its sender's bucket holds every verification they need, which
// are then taken from it. The shared address (many peers, every Tor peer
// among them) has one bucket for all of them, so that together they cannot
// take more than that of the node's cores; any other address has its own.
// One connection can therefore cost at most one second's worth, and one
// address at most its rate. Memory only; copies share the buckets; safe
// from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qeln::p2p {

// Verifications a second: the shared address's bucket, and any other
// address's. A verification costs tens of microseconds, so the shared
// address stays within a tenth of a core and any other within a twentieth;
// a wallet's transfer needs one per key that signed it.
inline constexpr std::uint64_t kSharedSignatureChecksPerSecond = 2000;
inline constexpr std::uint64_t kSignatureChecksPerSecond = 1000;

// The rate of an address's bucket: shared (is_shared_peer_key) or not.
std::uint64_t signature_checks_per_second(bool shared_address);

class SignatureBudget {
 public:
  SignatureBudget();
  // Takes `checks` verifications from the bucket of `address` (refilled at
  // `per_second` since it was last taken from, up to `per_second`) and
  // returns true; takes none and returns false when the bucket holds fewer.
  // Zero checks always pass.
  bool take(const std::string& address, std::uint64_t checks, std::uint64_t per_second,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qeln::p2p
