/*
 * Gives inbound connections their places, closes one to make room for another, and counts the
 * reply bytes held for peers. A newcomer goes through the place rules at once or, on a shared
 * address, first sits in the waiting room and asks later. Its state then moves only forward; the
 * task's progress and a closing for room compete on that one atomic, and whichever changes it
 * first wins. A victim leaves the table under the table's mutex, while its socket is closed after
 * the mutex is let go. Release comes last and gives back whatever is still held.
 */
#include "p2p/connections.h"

#include <fmt/core.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "p2p/console.h"
#include "p2p/frame.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "p2p/socket_calls.h"

namespace qeln::p2p {

using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point time_of(Clock::rep count) { return Clock::time_point(Clock::duration(count)); }

bool contains(const std::vector<std::shared_ptr<InboundConnection>>& list,
              const std::shared_ptr<InboundConnection>& c) {
  return std::ranges::find(list, c) != list.end();
}

// The looks at candidates' sockets one admission may make before it gives
// up (each spares one whose bytes are arriving).
constexpr int kMostLooks = 8;

}  // namespace

// ---- one connection

InboundConnection::InboundConnection(std::string address, bool loopback, int fd, std::uint64_t max_peers,
                                     bool waiting)
    : address_(std::move(address)), loopback_(loopback), fd_(fd), max_peers_(max_peers), waiting_(waiting) {}

// The check and the pointer share mutex_ with close_socket, which runs after the state has become
// closed. Either this call sees closed, or close_socket finds the socket set, so a closing for
// room is not missed in either order.
bool InboundConnection::attach(boost::asio::ip::tcp::socket& socket) {
  std::lock_guard lock(mutex_);
  if (state_.load() == closed) return false;
  socket_ = &socket;
  return true;
}

// A close posted earlier may still be queued on the strand; finding the null set here, it leaves
// the socket alone instead of using one that is gone.
void InboundConnection::detach() {
  std::lock_guard lock(mutex_);
  socket_ = nullptr;
}

// On failure the exchange writes the state it found into expected, so a repeated call on an active
// connection returns true, while serving and closed return false.
bool InboundConnection::mark_active() {
  int expected = idle;
  return state_.compare_exchange_strong(expected, active) || expected == active;
}

// An idle connection gets false too, so mark_active has to come first. Once this wins, a close
// that saw the connection as active fails its own exchange.
bool InboundConnection::mark_serving() {
  int expected = active;
  return state_.compare_exchange_strong(expected, serving) || expected == serving;
}

bool InboundConnection::evicted() const { return state_.load() == closed; }

// The total counts from the start of the reply and replaces the last figure rather than adding to
// it; hold_reply sets it back to 0.
void InboundConnection::reply_taken(std::uint64_t total, bool reading, Clock::time_point now) {
  reply_taken_.store(total);
  reading_.store(reading);
  reply_since_.store(now.time_since_epoch().count());
}

PlaceView InboundConnection::view() const {
  PlaceView v;
  v.address = address_;
  switch (state_.load()) {
    case idle: v.stage = PlaceView::Stage::owes_request; break;
    case active: v.stage = PlaceView::Stage::sending; break;
    // Serving covers two stages: replying while writing_ is set, served otherwise. A closed state
    // would land here too, but a connection closed for room is taken out of open_ under the same
    // lock.
    default: v.stage = writing_.load() ? PlaceView::Stage::replying : PlaceView::Stage::served; break;
  }
  v.reply_began = time_of(reply_began_.load());
  v.reply_last_taken = time_of(reply_since_.load());
  v.reply_taken = reply_taken_.load();
  v.reading = reading_.load();
  v.reply_bytes = reply_bytes_.load();
  return v;
}

// The reason is stored only by the caller that won the exchange, so a failed attempt changes
// nothing.
bool InboundConnection::close_for_room(State seen, ClosedFor why) {
  int expected = seen;
  if (!state_.compare_exchange_strong(expected, closed)) return false;
  closed_for_.store(why);
  return true;
}

void InboundConnection::close_socket(const std::shared_ptr<InboundConnection>& self) {
  // boost::asio::post never runs the handler inside the call, so holding mutex_ here does not
  // clash with the handler's own lock on it. The captured self keeps the connection alive until
  // the handler has run.
  std::lock_guard lock(mutex_);
  if (socket_ == nullptr) return;  // its task has not started: it ends at attach
  // On the socket's own strand, where the task runs.
  boost::asio::post(socket_->get_executor(), [self] {
    std::lock_guard inner(self->mutex_);
    if (self->socket_ == nullptr) return;
    boost::system::error_code ignored;
    self->socket_->close(ignored);
  });
}

// ---- the table

// What one step of take_place came to: done (the admission, and a victim
// to close once the lock is let go), or a candidate's socket to look at.
struct InboundConnections::Step {
  std::optional<Admission> done;
  Entry victim;
  Entry look_at;
  std::string limit;  // the plan's
};

InboundConnections::InboundConnections(std::size_t waiting_room) : room_(waiting_room) {}

// With a largest frame of 20 MiB, header included, four frames make 80 MiB, which beats the fixed
// 64 MiB; with 1 MiB frames the 64 MiB stand.
std::uint64_t InboundConnections::replies_budget() {
  return std::max<std::uint64_t>(kP2PReplyBytesBudget, 4 * (max_message_size_bytes() + kFrameHeaderBytes));
}

// A quarter of 80 MiB is 20 MiB, just one frame of that size; a quarter of 64 MiB is 16 MiB. The
// lower bound keeps one largest reply within its address's share.
std::uint64_t InboundConnections::address_replies_budget() {
  return std::max<std::uint64_t>(replies_budget() / 4, max_message_size_bytes() + kFrameHeaderBytes);
}

// The order matters because the rules answer with positions that index open_. Those positions hold
// only until the lock is let go.
std::vector<PlaceView> InboundConnections::views_locked() const {
  std::vector<PlaceView> views;
  views.reserve(open_.size());
  for (const Entry& c : open_) views.push_back(c->view());
  return views;
}

InboundConnections::Step InboundConnections::take_place_locked(const Entry& connection, Clock::time_point now,
                                                               const std::vector<Entry>& looked_at,
                                                               const std::vector<Entry>& spared) {
  const std::string& address = connection->address();
  const P2PPolicy policy = p2p_policy();
  // Expired bars go first, so that below the mere presence of an address means it is still barred,
  // and old addresses do not pile up.
  std::erase_if(no_room_until_, [now](const auto& entry) { return entry.second <= now; });
  Newcomer newcomer{address,
                    is_shared_peer_key(address),
                    connection->loopback() ? policy.max_loopback_connections_per_address
                                           : policy.max_connections_per_address,
                    connection->loopback() ? "max_loopback_connections_per_address" : "max_connections_per_address",
                    no_room_until_.contains(address)};
  // Planned afresh on each step, because connections may have come, gone or changed state while
  // the lock was let go for a look.
  const RoomPlan plan = plan_room(views_locked(), newcomer, std::max<std::uint64_t>(connection->max_peers_, 1), now);
  Step step;
  Admission admission;
  admission.limit = plan.limit;
  if (plan.kind == RoomPlan::Kind::take_free_place) {
    open_.push_back(connection);
    admission.connection = connection;
    step.done = std::move(admission);
    return step;
  }
  // The first candidate that can be closed now. One that still owes its
  // request is spared while bytes of it wait in its socket (it is sending
  // now): its socket is looked at first, with the lock let go.
  for (const RoomCandidate& candidate : plan.candidates) {
    const Entry& c = open_[candidate.position];
    if (contains(spared, c)) continue;
    const int state = c->state_.load();
    const bool owes = candidate.why == ClosedFor::idle || candidate.why == ClosedFor::slow;
    // With a negative descriptor there is nothing to look at, and the candidate is judged by its
    // state alone. One already in looked_at had no bytes waiting, so this time it goes on to be
    // closed.
    if (owes && c->fd_ >= 0 && !contains(looked_at, c)) {
      step.look_at = c;
      step.limit = plan.limit;
      return step;
    }
    // Closed only in the state the rules saw it in.
    const bool seen_so = owes ? state == InboundConnection::idle || state == InboundConnection::active
                              : state == InboundConnection::serving && c->writing_.load();
    // The task changes its state without the table's lock. A candidate picked as idle that is
    // serving by now fails seen_so, and one that changes after the load fails the exchange; either
    // way the next is tried.
    if (!seen_so || !c->close_for_room(static_cast<InboundConnection::State>(state), candidate.why)) continue;
    step.victim = c;
    break;
  }
  if (!step.victim) {
    admission.refusal = fmt::format("inbound connection refused: {} reached | peer={}", plan.limit, address);
    step.done = std::move(admission);
    return step;
  }
  // The barred addresses: the one closed may not close another's for room
  // until its own first-byte deadline.
  if (step.victim->address() != address) {
    // Without the bar, the closed address could reconnect at once and push out another in turn.
    // Replacing a connection of the same address sets no bar.
    no_room_until_[step.victim->address()] =
        now + std::chrono::milliseconds(first_byte_timeout_ms(step.victim->loopback()));
  }
  // Both changes happen under one lock, so the table keeps its size, and the newcomer goes to the
  // end as the newest.
  std::erase(open_, step.victim);
  open_.push_back(connection);
  admission.connection = connection;
  admission.evicted = step.victim->address();
  admission.evicted_for = step.victim->closed_for();
  step.done = std::move(admission);
  return step;
}

// Alternates steps under the lock with looks outside it. Say the first candidate has bytes waiting
// and the second has none: the first is spared, the second noted, and the third step, if the plan
// still stands, skips the first, closes the second and admits the newcomer.
InboundConnections::Admission InboundConnections::take_place(const Entry& connection, Clock::time_point now) {
  std::vector<Entry> looked_at;  // no bytes waited in them
  std::vector<Entry> spared;     // bytes of theirs were arriving
  for (int looks = 0;; ++looks) {
    Step step;
    {
      std::lock_guard lock(mutex_);
      step = take_place_locked(connection, now, looked_at, spared);
      // Eight looks have been made by now. This ninth step may still admit or refuse by the rules;
      // it is cut off only when it asks for another look.
      if (!step.done && looks == kMostLooks) {
        step.done = Admission{};
        step.done->limit = step.limit;
        step.done->refusal =
            fmt::format("inbound connection refused: {} reached | peer={}", step.done->limit, connection->address());
      }
    }
    if (step.done) {
      if (step.victim) step.victim->close_socket(step.victim);
      return std::move(*step.done);
    }
    // Reading the count of waiting bytes is safe beside the task's own use
    // of the socket. (Should the task have ended and the number been
    // reused, the answer only spares a place that is given back a moment
    // later.)
    if (bytes_waiting(step.look_at->fd_).value_or(0) > 0) {
      spared.push_back(step.look_at);
    } else {
      looked_at.push_back(step.look_at);
    }
  }
}

InboundConnections::Admission InboundConnections::admit(const std::string& address, bool loopback,
                                                        std::uint64_t max_peers, int fd, Clock::time_point now) {
  const std::uint64_t capacity = std::max<std::uint64_t>(max_peers, 1);
  // These take a slot in the room and no place, so open_ and the address shares stay untouched
  // until place(). A connection built with waiting set owes the room one leave(), which is why
  // enter() must succeed first.
  if (is_shared_peer_key(address)) {
    Admission admission;
    if (!room_.enter()) {
      admission.limit = fmt::format("waiting_connections={}", room_.capacity());
      admission.refusal = fmt::format("inbound connection refused: {} reached | peer={}", admission.limit, address);
      return admission;
    }
    admission.connection = std::make_shared<InboundConnection>(address, loopback, fd, capacity, true);
    return admission;
  }
  return take_place(std::make_shared<InboundConnection>(address, loopback, fd, capacity), now);
}

InboundConnections::Admission InboundConnections::place(const Entry& connection, Clock::time_point now) {
  // The exchange lets just one caller see true, so the room's slot is given back once, whether
  // place() or release() gets there first.
  if (!connection->waiting_.exchange(false)) {
    Admission admission;
    admission.connection = connection;  // placed already
    return admission;
  }
  room_.leave();
  // Its first byte is there: placed, it is sending now.
  int idle = InboundConnection::idle;
  connection->state_.compare_exchange_strong(idle, InboundConnection::active);
  Admission admission = take_place(connection, now);
  // Makes evicted() true for the refused connection. It never entered open_, so release() later
  // finds nothing to erase.
  if (!admission.connection) connection->state_.store(InboundConnection::closed);
  return admission;
}

bool InboundConnections::try_hold_reply(const Entry& connection, std::uint64_t bytes, Clock::time_point now) {
  Entry victim;
  {
    std::lock_guard lock(mutex_);
    // Taken off the total because the new amount replaces it. With a 64 MiB budget, 60 held in all
    // and 6 of them its own, asking for 10 gives 60 - 6 + 10 = 64, which fits; 11 would not.
    const std::uint64_t own = connection->reply_bytes_.load();
    const bool fits_all = reply_bytes_.load() - own + bytes <= replies_budget();
    bool fits_address = true;
    if (!is_shared_peer_key(connection->address())) {
      // Connections closed for room have left open_ and no longer weigh on their address, though
      // they count in the total until their bytes are dropped.
      std::uint64_t of_address = 0;
      for (const Entry& c : open_) {
        if (c != connection && c->address() == connection->address()) of_address += c->reply_bytes();
      }
      fits_address = of_address + bytes <= address_replies_budget();
    }
    if (fits_all && fits_address) {
      // With writing_ off the connection shows as served, so take_place_locked does not close it
      // before hold_reply turns it on.
      connection->writing_.store(false);
      connection->reply_bytes_.store(bytes);
      // Added before subtracting, so that reply_bytes(), which reads without the lock, does not
      // see a dip in between.
      reply_bytes_.fetch_add(bytes);
      reply_bytes_.fetch_sub(own);
      return true;
    }
    // Equals open_.size() when the connection is no longer in the table, for example after it was
    // closed for room.
    const auto asker = static_cast<std::size_t>(std::ranges::find(open_, connection) - open_.begin());
    const std::vector<RoomCandidate> giving_way = replies_giving_way(
        views_locked(), asker, fits_all, std::max<std::uint64_t>(connection->max_peers_, 1), now);
    for (const RoomCandidate& candidate : giving_way) {
      const Entry& c = open_[candidate.position];
      if (c->close_for_room(InboundConnection::serving, candidate.why)) {
        victim = c;
        break;
      }
    }
    if (victim) std::erase(open_, victim);
  }
  if (victim) victim->close_socket(victim);
  // False even when a victim was closed: its bytes stay counted until drop_reply runs for it, so
  // the room appears only later.
  return false;
}

// Progress left from an earlier reply is cleared, or the new one would be judged by old times. The
// lock keeps the rules from seeing the change half done.
void InboundConnections::hold_reply(const Entry& connection, std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::uint64_t own = connection->reply_bytes_.exchange(bytes);
  connection->reply_began_.store(now.time_since_epoch().count());
  connection->reply_since_.store(now.time_since_epoch().count());
  connection->reply_taken_.store(0);
  connection->reading_.store(false);
  connection->writing_.store(true);
  reply_bytes_.fetch_add(bytes);
  reply_bytes_.fetch_sub(own);
}

// A second call subtracts nothing, as the exchange then yields 0.
void InboundConnections::drop_reply(const Entry& connection) {
  std::lock_guard lock(mutex_);
  connection->writing_.store(false);
  reply_bytes_.fetch_sub(connection->reply_bytes_.exchange(0));
}

// drop_reply locks mutex_ itself, so it has to run before the lock below; the mutex is not
// recursive. Erasing does nothing for a connection already closed for room or refused.
void InboundConnections::release(const Entry& connection) {
  drop_reply(connection);
  if (connection->waiting_.exchange(false)) {
    room_.leave();
    return;
  }
  std::lock_guard lock(mutex_);
  std::erase(open_, connection);
}

std::size_t InboundConnections::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void report_admission(const InboundConnections::Admission& admission, std::string_view address) {
  if (!admission.connection) {
    print_peer_line(ConsoleStream::err, address, "inbound connection refused", admission.refusal);
    return;
  }
  if (!admission.evicted) return;
  const char* kind = "idle";
  switch (admission.evicted_for) {
    case ClosedFor::slow: kind = "slow"; break;
    case ClosedFor::unread: kind = "unread"; break;
    case ClosedFor::slow_reader: kind = "slow-reading"; break;
    default: break;
  }
  // Filed under the closed connection's address, not the newcomer's, so it uses up that address's
  // share of console lines.
  print_peer_line(ConsoleStream::err, *admission.evicted, "inbound connection closed for a new one",
                  fmt::format("{} inbound connection closed for a new one: {} reached | peer={}", kind,
                              admission.limit, *admission.evicted));
}

}  // namespace qeln::p2p
