/*
 * Rations signature checks with one bucket per address, refilled by arithmetic on elapsed time and
 * not by a timer. claim takes an offer's checks, queues it or refuses it; nothing here wakes a
 * waiting claim, so its holder calls retry at the time retry_at gives. settle then returns the
 * unused checks and updates the key records. All of this sits in one State under one mutex, shared
 * by pointer, so a claim may outlive its budget. A claim's own status is read outside that mutex,
 * so one thread at a time should use it.
 */
#include "p2p/signature_budget.h"

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qeln::p2p {

namespace {

using Clock = SignatureBudget::Clock;

// Past this many addresses, those whose buckets are full again and that
// nobody waits for go: a full bucket is what an address never seen gets.
constexpr std::size_t kTrackedAddresses = 1024;

struct Waiter {
  std::uint64_t id = 0;
  std::uint64_t checks = 0;
};

// The level is true only as of `at`, so the two must be written together. The capacity is
// per_second itself, one second's worth.
struct Bucket {
  double checks = 0;  // left
  Clock::time_point at;  // when `checks` was counted
  double per_second = 0;
  std::deque<Waiter> waiting[2];  // by lane, oldest first
};

std::size_t lane_index(SignatureLane lane) { return lane == SignatureLane::kept ? 1 : 0; }

// Works out the level without storing it. At 1000 a second, 200 left and half a second gone give
// 700. Callers may have read `now` before they got the lock, so it can lie before `at`; the inner
// max then counts no time instead of draining the bucket.
double refilled(const Bucket& bucket, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(bucket.per_second, bucket.checks + std::max(0.0, elapsed) * bucket.per_second);
}

// The lower half of a bucket, which only the kept lane takes from.
double kept_half(const Bucket& bucket) { return bucket.per_second / 2; }

// What must be in the bucket for the claim `id` (0: one not queued yet) of
// `checks` on `lane`: its own checks and those of every claim waiting before
// it (the kept lane's before any of the open lane's), and for the open lane
// the lower half too. A claim may take what is there beyond that: what the
// waiters before it are owed stays theirs, and nothing is left unused while
// they wait for their timers.
double needed(const Bucket& bucket, SignatureLane lane, std::uint64_t checks, std::uint64_t id) {
  // At a rate of 1000, with 100 checks waiting on the kept lane and 50 on the open one, a new open
  // claim of 30 needs 30 + 100 + 50 + 500 = 680.
  double sum = static_cast<double>(checks);
  const auto before = [&](const std::deque<Waiter>& queue) {
    for (const Waiter& w : queue) {
      // Leaves the lambda only, at the claim's own place, so later arrivals do not count. Ids
      // start at 1, so 0 matches nobody and a new claim counts the whole queue.
      if (w.id == id) return;
      sum += static_cast<double>(w.checks);
    }
  };
  before(bucket.waiting[1]);
  if (lane == SignatureLane::open) {
    before(bucket.waiting[0]);
    sum += kept_half(bucket);
  }
  return sum;
}

// Texts remembered for `life` since last remembered, at most `capacity`
// of them, the least recently remembered forgotten first.
class RecentSet {
 public:
  RecentSet(std::size_t capacity, Clock::duration life) : capacity_(capacity), life_(life) {}

  void remember(const std::string& text, Clock::time_point now) {
    // Dropping the old entry and appending a new one renews both the time and the place in the
    // eviction order. The map holds list iterators, which stay valid while other entries come and
    // go.
    if (const auto it = where_.find(text); it != where_.end()) order_.erase(it->second);
    order_.emplace_back(text, now);
    where_[text] = std::prev(order_.end());
    while (order_.size() > capacity_) {
      where_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  void forget(const std::string& text) {
    const auto it = where_.find(text);
    if (it == where_.end()) return;
    order_.erase(it->second);
    where_.erase(it);
  }
  // A lookup neither renews an entry nor removes an expired one; that stays in the list until it
  // is forgotten, renewed or pushed out by capacity.
  bool holds(std::string_view text, Clock::time_point now) const {
    const auto it = where_.find(std::string(text));
    return it != where_.end() && now - it->second->second < life_;
  }

 private:
  std::size_t capacity_;
  Clock::duration life_;
  std::list<std::pair<std::string, Clock::time_point>> order_;  // least recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, Clock::time_point>>::iterator> where_;
};

}  // namespace

std::uint64_t signature_checks_per_second(bool shared_address) {
  return shared_address ? kSharedSignatureChecksPerSecond : kSignatureChecksPerSecond;
}

SignatureOffer signature_offer(const Transaction& tx, std::string address, std::uint64_t per_second,
                               std::uint64_t bytes) {
  SignatureOffer offer{std::move(address), per_second, distinct_signatures(tx), bytes, {}};
  std::unordered_set<std::string_view> seen;
  for (const TxInput& in : tx.inputs) {
    // The insert comes last, so an input without a signature does not mark its key as seen and
    // hide a later signed input of the same key.
    if (in.public_key.empty() || in.signature.empty() || !seen.insert(in.public_key).second) continue;
    offer.keys.push_back(in.public_key);
  }
  return offer;
}

// The key whose signature failed is included, so that settle can strike its record. Inputs signed
// by A, A, B and C, with B's failing, give A and B.
std::vector<std::string> checked_keys(const Transaction& tx, const TxChecks& checked) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < tx.inputs.size() && i < checked.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    if (in.public_key.empty() || in.signature.empty()) continue;
    if (std::find(keys.begin(), keys.end(), in.public_key) == keys.end()) keys.push_back(in.public_key);
    const Result<bool>& verdict = checked.inputs[i].signature;
    if (!verdict || !*verdict) break;  // validation ends here: nothing after it was looked at
  }
  return keys;
}

// The mutex guards every member. The methods below do not lock it, so their caller must hold it.
struct SignatureBudget::State {
  std::mutex mutex;
  std::unordered_map<std::string, Bucket> buckets;
  std::uint64_t next_id = 1;
  std::size_t waiting = 0;
  std::uint64_t waiting_bytes = 0;
  RecentSet records{kRecordedKeys, kRecordLife};
  // With the longest possible life, an id leaves this set only when newer ones push it out.
  RecentSet verified{kVerifiedTransactions, Clock::duration::max()};

  Bucket& bucket_for(const SignatureOffer& offer, Clock::time_point now) {
    // This sweep is no hard cap: buckets still refilling or waited for stay, so the map can grow
    // past the mark. Dropping a full one loses nothing, as try_emplace below starts a new bucket
    // full.
    if (buckets.size() >= kTrackedAddresses && !buckets.contains(offer.address)) {
      std::erase_if(buckets, [&](const auto& entry) {
        const Bucket& b = entry.second;
        return b.waiting[0].empty() && b.waiting[1].empty() && refilled(b, now) >= b.per_second;
      });
    }
    const double rate = static_cast<double>(offer.per_second);
    Bucket& bucket = buckets.try_emplace(offer.address, Bucket{rate, now, rate, {}}).first->second;
    bucket.per_second = rate;
    return bucket;
  }

  // Takes the claim's checks when the bucket holds what it needs.
  bool try_take(Bucket& bucket, SignatureLane lane, std::uint64_t checks, std::uint64_t id, Clock::time_point now) {
    const double left = refilled(bucket, now);
    // A failed try writes nothing, so the refill goes on counting from the old time. A successful
    // one takes the claim's own checks alone: with 700 left and 680 needed for a claim of 30, 670
    // remain for those waiting.
    if (left < needed(bucket, lane, checks, id)) return false;
    bucket.checks = left - static_cast<double>(checks);
    bucket.at = now;
    return true;
  }

  // The totals change only when the waiter is found, so a repeated call does no harm. `bytes` must
  // be the amount added when the claim was queued.
  void unqueue(const std::string& address, SignatureLane lane, std::uint64_t id, std::uint64_t bytes) {
    const auto it = buckets.find(address);
    if (it == buckets.end()) return;
    auto& queue = it->second.waiting[lane_index(lane)];
    const auto at = std::find_if(queue.begin(), queue.end(), [&](const Waiter& w) { return w.id == id; });
    if (at == queue.end()) return;
    queue.erase(at);
    --waiting;
    waiting_bytes -= bytes;
  }
};

SignatureBudget::SignatureBudget() : state_(std::make_shared<State>()) {}

SignatureBudget::Claim SignatureBudget::claim(SignatureOffer offer, Clock::time_point now) {
  // A claim starts out refused, so a return that sets no status is a refusal.
  Claim claim(state_, std::move(offer));
  const SignatureOffer& o = claim.offer_;
  if (o.checks == 0) {
    claim.status_ = Claim::Status::taken;
    return claim;
  }
  std::lock_guard lock(state_->mutex);
  // all_of is true for an empty list, so without the first test an offer with no keys would get
  // the kept lane.
  const bool recorded = !o.keys.empty() && std::ranges::all_of(o.keys, [&](const std::string& key) {
    return state_->records.holds(key, now);
  });
  claim.lane_ = recorded ? SignatureLane::kept : SignatureLane::open;
  Bucket& bucket = state_->bucket_for(o, now);
  if (state_->try_take(bucket, claim.lane_, o.checks, 0, now)) {
    claim.status_ = Claim::Status::taken;
    return claim;
  }
  auto& queue = bucket.waiting[lane_index(claim.lane_)];
  if (queue.size() >= kWaitingPerLane || state_->waiting >= kWaitingInAll ||
      state_->waiting_bytes + o.bytes > kWaitingBytesInAll) {
    return claim;  // refused
  }
  claim.id_ = state_->next_id++;
  queue.push_back(Waiter{claim.id_, o.checks});
  ++state_->waiting;
  state_->waiting_bytes += o.bytes;
  claim.status_ = Claim::Status::waiting;
  claim.until_ = now + kSignatureWait;
  return claim;
}

bool SignatureBudget::holds_record(std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(state_->mutex);
  return state_->records.holds(key, now);
}

bool SignatureBudget::verified_before(std::string_view txid) const {
  std::lock_guard lock(state_->mutex);
  return state_->verified.holds(txid, Clock::now());
}

void SignatureBudget::remember_verified(std::string_view txid) {
  std::lock_guard lock(state_->mutex);
  state_->verified.remember(std::string(txid), Clock::now());
}

SignatureBudget::Claim::Claim(std::shared_ptr<State> state, SignatureOffer offer)
    : state_(std::move(state)), offer_(std::move(offer)) {}

SignatureBudget::Claim::Claim(Claim&& other) noexcept
    : state_(std::move(other.state_)),
      offer_(std::move(other.offer_)),
      lane_(other.lane_),
      status_(other.status_),
      id_(other.id_),
      until_(other.until_),
      settled_(other.settled_) {
  // Keeps the emptied claim from acting as one still waiting or taken: the place in the queue and
  // the checks now belong to the new claim.
  other.status_ = Status::refused;
}

SignatureBudget::Claim::~Claim() {
  if (!state_) return;
  // leave_queue sets the status to refused, so the settling below does not follow it. It locks the
  // mutex itself and must not be called with it held.
  if (status_ == Status::waiting) leave_queue();
  // Taken and never checked: nothing was made.
  if (status_ == Status::taken) settle(0, {}, false);
}

void SignatureBudget::Claim::leave_queue() {
  std::lock_guard lock(state_->mutex);
  state_->unqueue(offer_.address, lane_, id_, offer_.bytes);
  status_ = Status::refused;
}

SignatureBudget::Claim::Status SignatureBudget::Claim::retry(Clock::time_point now) {
  if (status_ != Status::waiting) return status_;
  std::lock_guard lock(state_->mutex);
  const auto it = state_->buckets.find(offer_.address);  // kept while anyone waits for it
  // The bucket is tried before the deadline is looked at, so a claim retried late can still be
  // taken. Once taken it must leave the queue, or its checks would go on being held back from
  // others.
  if (it != state_->buckets.end() && state_->try_take(it->second, lane_, offer_.checks, id_, now)) {
    state_->unqueue(offer_.address, lane_, id_, offer_.bytes);
    status_ = Status::taken;
  } else if (now >= until_) {
    state_->unqueue(offer_.address, lane_, id_, offer_.bytes);
    status_ = Status::refused;
  }
  return status_;
}

SignatureBudget::Clock::time_point SignatureBudget::Claim::retry_at(Clock::time_point now) const {
  if (status_ != Status::waiting) return now;
  std::lock_guard lock(state_->mutex);
  const auto it = state_->buckets.find(offer_.address);
  if (it == state_->buckets.end()) return now;
  const Bucket& bucket = it->second;
  const double missing = needed(bucket, lane_, offer_.checks, id_) - refilled(bucket, now);
  const auto wait = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, missing) / std::max(1.0, bucket.per_second)));
  // 250 checks missing at 1000 a second give a wait of 250 ms. The floor of 1 ms keeps a wait
  // rounded down to nothing from making the caller spin.
  return std::min(until_, now + std::max<Clock::duration>(wait, std::chrono::milliseconds(1)));
}

void SignatureBudget::Claim::settle(std::uint64_t made, std::span<const std::string> checked, bool pooled,
                                    Clock::time_point now) {
  if (status_ != Status::taken || settled_ || !state_) return;
  settled_ = true;
  std::lock_guard lock(state_->mutex);
  // The test on `made` also keeps the unsigned subtraction from wrapping. With 5 checks taken and
  // 2 made, 3 go back, capped at a full bucket. If the bucket has been swept away it was full, and
  // there is nothing to return.
  if (const auto it = state_->buckets.find(offer_.address); it != state_->buckets.end() && made < offer_.checks) {
    Bucket& bucket = it->second;
    bucket.checks = std::min(bucket.per_second, refilled(bucket, now) + static_cast<double>(offer_.checks - made));
    bucket.at = now;
  }
  if (pooled) {
    for (const std::string& key : offer_.keys) state_->records.remember(key, now);
  } else {
    // Only keys that were looked at lose their record; those after the first failure keep theirs.
    // A claim dropped unchecked passes none.
    for (const std::string& key : checked) state_->records.forget(key);
  }
}

}  // namespace qeln::p2p
