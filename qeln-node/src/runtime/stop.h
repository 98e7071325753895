#pragma once
// The intake of a running node and its stop. An early exit (a stop signal,
// the parent watchdog, the update watcher: runtime/exit.h) first stops
// taking new work: the listeners close their acceptors, and a request read
// from then on is not taken (its connection closes without a reply). The
// requests taken before are let do their work, within a bound; only then
// is what is written behind flushed, so nothing acknowledged to a client
// or a peer is left out of the flush. Their replies, which change nothing,
// are written on meanwhile, until the exit's last flush: a request whose
// work ends after that is not answered.
//
// Safe from any thread. Taking a request, and beginning its reply, are a
// few atomic operations, no lock.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace qeln {

// How a listener stops accepting. Runs once, on the stopping thread, when
// the stop begins (at once when it has begun already): it must only hand
// the close to the listener's own executor.
void on_intake_stop(std::function<void()> close);

// The same for an acceptor: the stop shuts its listening socket, which ends
// the accepts waiting on it (and on every descriptor of that socket) with an
// error, from any thread; the acceptor stays open until its owner drops it.
void shut_on_intake_stop(std::weak_ptr<boost::asio::ip::tcp::acceptor> acceptor);

// True once the stop has begun: a connection takes no new request, and an
// accept loop whose acceptor was closed waits for the process to end.
bool intake_stopped();

// One request taken to be answered; the stop waits while it lives. Empty
// (false) once the stop has begun: that request is not answered.
class TakenRequest {
 public:
  TakenRequest();
  ~TakenRequest();
  TakenRequest(const TakenRequest&) = delete;
  TakenRequest& operator=(const TakenRequest&) = delete;
  explicit operator bool() const { return taken_; }

  // The request's work is done (what its reply tells is in memory or in its
  // files by now) and its reply is written next. False when it was not
  // taken, or once the exit's last flush has begun (close_replies): it is
  // then not answered. The reply's end, and whatever follows it, still
  // count as the request until it is dropped.
  bool begin_reply();

 private:
  bool taken_ = false;
  bool replying_ = false;
};

// Begins the stop (the listeners' closes run here), then waits until no
// taken request is left at its work (replies may still be written) or
// `deadline` has passed; true when none is left at its work.
bool stop_intake(std::chrono::steady_clock::time_point deadline);

// Waits until no taken request is left at all (its work and its reply
// done) or `deadline` has passed; true when none is left.
bool wait_for_taken_requests(std::chrono::steady_clock::time_point deadline);

// From now on no request begins its reply (begin_reply is false): what a
// flush after this writes covers every reply written.
void close_replies();

// The taken requests still at their work, and those writing their replies.
struct TakenCounts {
  std::size_t working = 0;
  std::size_t replying = 0;
};
TakenCounts taken_requests();

// Never completes while the process runs: what an accept loop waits on once
// its acceptor was closed by the stop, instead of ending its command (whose
// end would end the process before the flush).
boost::asio::awaitable<void> wait_for_process_end();

}  // namespace qeln
