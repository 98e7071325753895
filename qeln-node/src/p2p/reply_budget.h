#pragma once
// What one block download (p2p/download.h) holds of block replies, counted
// as each reply's length is read from its frame header, before its payload
// is allocated. Internal to the p2p library.
//
// Replies are admitted as if one after another in height order: a reply
// fits when the ones kept before it and it stay within the cap, exactly as
// a download of one block after another would decide. A reply that arrives
// before those below it is admitted at once when there is room for it and,
// at the largest frame, for every one below it still on its way; otherwise
// it waits for its turn. A reply refused at its turn is where the download
// stops (over the cap).
//
// The wait for a turn has a deadline of its own, `turn_wait` from the
// reply's first ask: past it the reply is refused as timed out. It is set
// to what the requests below could take under their own deadlines
// (reply_turn_wait, p2p/download.h), so it ends only a wait that nothing
// would end otherwise; a time-out is no fault of the peer's and no cap.
//
// Shared by the block requests, each on a strand or single-thread context
// of its own; every member may be called from any of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "p2p/waiters.h"

namespace qeln::p2p {

class ReplyBudget {
 public:
  // Replies 0 .. count-1, at most `cap` payload bytes held, none larger
  // than `largest_reply`.
  ReplyBudget(std::size_t count, std::uint64_t cap, std::uint64_t largest_reply, std::chrono::milliseconds turn_wait);

  // Whether reply i's `length` payload bytes may be read: waits while there
  // is no room for it yet, at most turn_wait. Asked once per reply, from
  // the request's strand or single-thread context.
  boost::asio::awaitable<bool> admit(std::size_t i, std::uint64_t length);

  // Request i ended without a payload admitted (it failed, or was refused).
  void finished(std::size_t i);

  // The download has ended: every admission still to come is refused.
  void close();

  enum class Refusal { none, over_cap, timed_out };
  // Why reply i was refused, if it was: over_cap also after close().
  Refusal refusal(std::size_t i);

 private:
  enum class State { pending, admitted, refused, timed_out, done };
  enum class Decision { admit, refuse, wait };

  Decision decide(std::size_t i, std::uint64_t length);
  Decision settle(std::size_t i, State state);
  void advance();

  std::mutex mutex_;
  std::vector<State> state_;
  std::size_t turn_ = 0;  // the lowest reply not yet decided
  std::uint64_t held_ = 0;
  const std::uint64_t cap_;
  const std::uint64_t largest_;
  const std::chrono::milliseconds turn_wait_;
  bool closed_ = false;
  Waiters waiting_;  // replies ahead of their turn without room yet
};

}  // namespace qeln::p2p
