#pragma once
// How many signature verifications the transactions a peer address sends
// may cost the node a second, and whose are made first.
//
// Each address has a bucket that refills at its rate up to one second's
// worth. A transaction takes from it every verification it may need before
// the first is made, and gives back those it did not make (checking stops
// at the first signature that fails). The shared address (many peers, every
// Tor peer among them) has one bucket for all of them, so that together
// they cannot take more than that of the node's cores; any other address
// has its own.
//
// Among one address's transactions, those whose every signing key holds a
// record take from the whole bucket (the kept lane); the others (the open
// lane) only from what lies above its lower half, which the kept lane has
// first. A key's record rests on a transaction verified under it that the
// pool then holds: a private key, a spendable input that key owns and a fee
// paid. A transaction checked under a key that the pool then does not take
// (a signature failed, or it was refused) strikes the key's record, so a
// record buys its holder at most one refused transaction's checks, and
// failures from keys without a record never reach the lower half. A
// transaction whose every signature verified is remembered by its id (the
// id covers its signatures): offered again, it needs no verification and
// costs nothing.
//
// A transaction that finds too little in its bucket waits its turn, in its
// lane, in arrival order, kept lane first, for at most kSignatureWait, in a
// queue bounded per address and lane (count) and in all (count and bytes):
// what the claims waiting before it need is theirs, and a newer one takes
// only what lies beyond. Without room, or at the end of its wait, it is not
// checked.
//
// Memory only; copies share the state; safe from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/records.h"
#include "ledger/transaction.h"

namespace qeln::p2p {

// Verifications a second: the shared address's bucket, and any other
// address's. A verification costs tens of microseconds, so the shared
// address stays within a tenth of a core and any other within a twentieth;
// a wallet's transfer needs one per key that signed it.
inline constexpr std::uint64_t kSharedSignatureChecksPerSecond = 2000;
inline constexpr std::uint64_t kSignatureChecksPerSecond = 1000;

// How long a transaction may wait for its turn: well within the time a
// sender gives its reply, and short enough that waiting connections hold
// their places only briefly.
inline constexpr std::chrono::milliseconds kSignatureWait{1000};
// The queue's bounds: per address and lane, and in all.
inline constexpr std::size_t kWaitingPerLane = 8;
inline constexpr std::size_t kWaitingInAll = 64;
inline constexpr std::uint64_t kWaitingBytesInAll = 4ull << 20;
// Keys with a record, and verified transaction ids, kept at most (the least
// recently used forgotten first); a record lasts kRecordLife unless renewed.
inline constexpr std::size_t kRecordedKeys = 4096;
inline constexpr std::size_t kVerifiedTransactions = 8192;
inline constexpr std::chrono::hours kRecordLife{24};

// The rate of an address's bucket: shared (is_shared_peer_key) or not.
std::uint64_t signature_checks_per_second(bool shared_address);

// What the budget weighs of one pushed transaction.
struct SignatureOffer {
  std::string address;            // the sender's peer key: whose bucket pays
  std::uint64_t per_second = 0;   // that bucket's rate
  std::uint64_t checks = 0;       // verifications it may need (distinct_signatures)
  std::uint64_t bytes = 0;        // what it holds while it waits
  std::vector<std::string> keys;  // its signing keys, each once, in input order
};

// The offer of `tx`, `bytes` long, from `address` at `per_second`.
SignatureOffer signature_offer(const Transaction& tx, std::string address, std::uint64_t per_second,
                               std::uint64_t bytes);

// The keys of `tx` whose signatures `checked` (check_signatures_once of
// `tx`) looked at: those of its inputs up to the first whose signature
// failed, or all of them.
std::vector<std::string> checked_keys(const Transaction& tx, const TxChecks& checked);

enum class SignatureLane { open, kept };

class SignatureBudget {
 public:
  using Clock = std::chrono::steady_clock;
  class Claim;

  SignatureBudget();

  // The offer's lane, and its checks taken from its address's bucket when
  // it holds them beyond what the claims waiting (on its lane, and for the
  // open lane on the kept one, and the lower half) need; else a place at the
  // end of its lane's queue until `now` + kSignatureWait, or none (refused)
  // when the queue is full. An offer of no checks is always taken.
  Claim claim(SignatureOffer offer, Clock::time_point now = Clock::now());

  // Whether `key` holds a record at `now`.
  bool holds_record(std::string_view key, Clock::time_point now = Clock::now()) const;
  // Whether a transaction of this id verified (every signature) lately.
  bool verified_before(std::string_view txid) const;
  // Remembers that the transaction of this id verified.
  void remember_verified(std::string_view txid);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One offer's claim on its bucket. Moves, never copies; dropped while it
// waits, it leaves the queue.
class SignatureBudget::Claim {
 public:
  enum class Status { taken, waiting, refused };

  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) = delete;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  Status status() const { return status_; }
  SignatureLane lane() const { return lane_; }
  const SignatureOffer& offer() const { return offer_; }

  // While waiting: takes the checks once the bucket holds them beyond what
  // the claims before it need; refused, out of the queue, once its wait has
  // ended.
  Status retry(Clock::time_point now = Clock::now());
  // While waiting: when its turn may have come, at the latest the end of
  // its wait.
  Clock::time_point retry_at(Clock::time_point now = Clock::now()) const;

  // Once taken and checked: `made` of the checks were made, and the rest
  // go back to the bucket. `pooled`: the pool holds the transaction, and
  // every key of the offer holds a record from `now`; else the records of
  // `checked` (checked_keys) are struck. Only the first call counts.
  void settle(std::uint64_t made, std::span<const std::string> checked, bool pooled,
              Clock::time_point now = Clock::now());

 private:
  friend class SignatureBudget;
  Claim(std::shared_ptr<State> state, SignatureOffer offer);
  void leave_queue();

  std::shared_ptr<State> state_;
  SignatureOffer offer_;
  SignatureLane lane_ = SignatureLane::open;
  Status status_ = Status::refused;
  std::uint64_t id_ = 0;  // its place in the queue
  Clock::time_point until_;
  bool settled_ = false;
};

}  // namespace qeln::p2p
