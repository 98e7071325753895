#include "p2p/connections.h"

#include <fmt/core.h>

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "p2p/console.h"
#include "p2p/frame.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "p2p/socket_calls.h"

namespace qeln::p2p {

using Clock = std::chrono::steady_clock;

InboundConnection::InboundConnection(std::string address, bool loopback, int fd, std::uint64_t max_peers,
                                     bool waiting)
    : address_(std::move(address)), loopback_(loopback), fd_(fd), max_peers_(max_peers), waiting_(waiting) {}

bool InboundConnection::attach(boost::asio::ip::tcp::socket& socket) {
  std::lock_guard lock(mutex_);
  if (state_.load() == closed) return false;
  socket_ = &socket;
  return true;
}

void InboundConnection::detach() {
  std::lock_guard lock(mutex_);
  socket_ = nullptr;
}

bool InboundConnection::mark_active() {
  int expected = idle;
  return state_.compare_exchange_strong(expected, active) || expected == active;
}

bool InboundConnection::mark_serving() {
  int expected = active;
  return state_.compare_exchange_strong(expected, serving) || expected == serving;
}

bool InboundConnection::evicted() const { return state_.load() == closed; }

void InboundConnection::reply_taken(Clock::time_point now) { reply_since_.store(now.time_since_epoch().count()); }

InboundConnection::State InboundConnection::try_evict() {
  int seen = state_.load();
  if (seen != idle && seen != active) return serving;
  // Reading the count of waiting bytes is safe beside the task's own use of
  // the socket. (Should the task have ended and the number been reused, the
  // answer only spares a place that is given back a moment later.)
  if (fd_ >= 0 && bytes_waiting(fd_).value_or(0) > 0) return serving;
  if (!state_.compare_exchange_strong(seen, closed)) return serving;
  return static_cast<State>(seen);
}

bool InboundConnection::unread_since(Clock::time_point before) const {
  return writing_.load() && reply_bytes_.load() > 0 && reply_since_.load() <= before.time_since_epoch().count();
}

bool InboundConnection::try_evict_unread(Clock::time_point unread_before) {
  if (!unread_since(unread_before)) return false;
  int seen = serving;
  return state_.compare_exchange_strong(seen, closed);
}

void InboundConnection::close_socket(const std::shared_ptr<InboundConnection>& self) {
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

InboundConnections::InboundConnections(std::size_t waiting_room) : waiting_room_(std::max<std::size_t>(waiting_room, 1)) {}

std::size_t InboundConnections::shared_waiting_room() {
  constexpr std::size_t kMost = 4096;
  constexpr std::size_t kLeast = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kLeast, kMost);
}

std::uint64_t InboundConnections::replies_budget() {
  return std::max<std::uint64_t>(kReplyBytesBudget, 4 * (max_message_size_bytes() + kFrameHeaderBytes));
}

std::uint64_t InboundConnections::address_replies_budget() {
  return std::max<std::uint64_t>(replies_budget() / 4, max_message_size_bytes() + kFrameHeaderBytes);
}

template <class Of>
std::vector<InboundConnections::Entry>::iterator InboundConnections::choose_unread(Of of, Clock::time_point now) {
  const Clock::time_point unread_before = now - kUnreadReplyDeadline;
  std::vector<std::vector<Entry>::iterator> unread;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (of(**it) && (*it)->unread_since(unread_before)) unread.push_back(it);
  }
  std::ranges::stable_sort(unread, {}, [](const auto& it) { return (*it)->reply_since_.load(); });
  for (const auto& it : unread) {
    if ((*it)->try_evict_unread(unread_before)) return it;
  }
  return open_.end();
}

InboundConnections::Admission InboundConnections::place_locked(const Entry& connection, Clock::time_point now,
                                                               Entry& victim) {
  const std::string& address = connection->address();
  const bool loopback = connection->loopback();
  const P2PPolicy policy = p2p_policy();
  const std::uint64_t share =
      loopback ? policy.max_loopback_connections_per_address : policy.max_connections_per_address;
  const std::uint64_t capacity = std::max<std::uint64_t>(connection->max_peers_, 1);
  const bool many_peers = is_shared_peer_key(address);
  Admission admission;
  // The oldest whose request has not been read, among those `of` accepts;
  // open_ is in admission order, and every connection owes one request
  // from its start. Failing that, the reply unread longest past its
  // deadline.
  InboundConnection::State chosen_in = InboundConnection::serving;
  bool chosen_unread = false;
  const auto slowest = [&](auto of) {
    auto found = std::find_if(open_.begin(), open_.end(), [&](const Entry& c) {
      if (!of(*c)) return false;
      chosen_in = c->try_evict();
      return chosen_in != InboundConnection::serving;
    });
    if (found != open_.end()) return found;
    found = choose_unread(of, now);
    chosen_unread = found != open_.end();
    return found;
  };
  // The shared address's connections are many peers': closing its own
  // slowest for a newer one costs no other address anything.
  const auto own_slowest = [&] {
    return many_peers ? slowest([&](const InboundConnection& c) { return c.address() == address; }) : open_.end();
  };
  const auto from_address = static_cast<std::uint64_t>(
      std::count_if(open_.begin(), open_.end(), [&](const Entry& c) { return c->address() == address; }));
  auto found = open_.end();
  if (from_address >= share) {
    admission.limit = fmt::format("{}={}",
                                  loopback ? "max_loopback_connections_per_address" : "max_connections_per_address",
                                  share);
    found = own_slowest();
    if (found == open_.end()) {
      admission.refusal = fmt::format("inbound connection refused: {} reached | peer={}", admission.limit, address);
      return admission;
    }
  } else if (open_.size() >= capacity) {
    admission.limit = fmt::format("max_peers={}", capacity);
    // Addresses whose wait is over need no entry; the table stays as small
    // as the last few seconds' churn.
    std::erase_if(no_room_until_, [now](const auto& entry) { return entry.second <= now; });
    if (!no_room_until_.contains(address)) {
      found = slowest([](const InboundConnection&) { return true; });
      if (found != open_.end()) {
        no_room_until_[(*found)->address()] =
            now + std::chrono::milliseconds(first_byte_timeout_ms((*found)->loopback()));
      }
    }
    if (found == open_.end()) found = own_slowest();
    if (found == open_.end()) {
      admission.refusal = fmt::format("inbound connection refused: {} reached | peer={}", admission.limit, address);
      return admission;
    }
  }
  if (found != open_.end()) {
    victim = *found;
    open_.erase(found);
    admission.evicted = victim->address();
    admission.evicted_mid_request = !chosen_unread && chosen_in == InboundConnection::active;
    admission.evicted_unread = chosen_unread;
  }
  admission.connection = connection;
  open_.push_back(connection);
  return admission;
}

InboundConnections::Admission InboundConnections::admit(const std::string& address, bool loopback,
                                                        std::uint64_t max_peers, int fd, Clock::time_point now) {
  const std::uint64_t capacity = std::max<std::uint64_t>(max_peers, 1);
  if (is_shared_peer_key(address)) {
    Admission admission;
    std::lock_guard lock(mutex_);
    if (waiting_ >= waiting_room_) {
      admission.limit = fmt::format("waiting_connections={}", waiting_room_);
      admission.refusal = fmt::format("inbound connection refused: {} reached | peer={}", admission.limit, address);
      return admission;
    }
    ++waiting_;
    admission.connection = std::make_shared<InboundConnection>(address, loopback, fd, capacity, true);
    return admission;
  }
  Entry victim;
  Admission admission;
  {
    std::lock_guard lock(mutex_);
    admission = place_locked(std::make_shared<InboundConnection>(address, loopback, fd, capacity), now, victim);
  }
  if (victim) victim->close_socket(victim);
  return admission;
}

InboundConnections::Admission InboundConnections::place(const Entry& connection, Clock::time_point now) {
  Entry victim;
  Admission admission;
  {
    std::lock_guard lock(mutex_);
    if (!connection->waiting_.exchange(false)) {
      admission.connection = connection;  // placed already
      return admission;
    }
    --waiting_;
    // Its first byte is there: placed, it is sending now.
    int idle = InboundConnection::idle;
    connection->state_.compare_exchange_strong(idle, InboundConnection::active);
    admission = place_locked(connection, now, victim);
    if (!admission.connection) connection->state_.store(InboundConnection::closed);
  }
  if (victim) victim->close_socket(victim);
  return admission;
}

bool InboundConnections::try_hold_reply(const Entry& connection, std::uint64_t bytes, Clock::time_point now) {
  Entry victim;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t own = connection->reply_bytes_.load();
    const bool fits_all = reply_bytes_.load() - own + bytes <= replies_budget();
    bool fits_address = true;
    if (!is_shared_peer_key(connection->address())) {
      std::uint64_t of_address = 0;
      for (const Entry& c : open_) {
        if (c != connection && c->address() == connection->address()) of_address += c->reply_bytes();
      }
      fits_address = of_address + bytes <= address_replies_budget();
    }
    if (fits_all && fits_address) {
      connection->writing_.store(false);
      connection->reply_since_.store(now.time_since_epoch().count());
      connection->reply_bytes_.store(bytes);
      reply_bytes_.fetch_add(bytes);
      reply_bytes_.fetch_sub(own);
      return true;
    }
    // The reply unread longest past its deadline; of the address itself
    // when only its quarter is short.
    const auto found = choose_unread(
        [&](const InboundConnection& c) {
          return &c != connection.get() && (!fits_all || c.address() == connection->address());
        },
        now);
    if (found != open_.end()) {
      victim = *found;
      open_.erase(found);
    }
  }
  if (victim) victim->close_socket(victim);
  return false;
}

void InboundConnections::hold_reply(const Entry& connection, std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::uint64_t own = connection->reply_bytes_.exchange(bytes);
  connection->reply_since_.store(now.time_since_epoch().count());
  connection->writing_.store(true);
  reply_bytes_.fetch_add(bytes);
  reply_bytes_.fetch_sub(own);
}

void InboundConnections::drop_reply(const Entry& connection) {
  std::lock_guard lock(mutex_);
  connection->writing_.store(false);
  reply_bytes_.fetch_sub(connection->reply_bytes_.exchange(0));
}

void InboundConnections::release(const Entry& connection) {
  drop_reply(connection);
  std::lock_guard lock(mutex_);
  if (connection->waiting_.exchange(false)) {
    --waiting_;
    return;
  }
  std::erase(open_, connection);
}

std::size_t InboundConnections::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t InboundConnections::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void report_admission(const InboundConnections::Admission& admission, std::string_view address) {
  if (!admission.connection) {
    print_peer_line(ConsoleStream::err, address, "inbound connection refused", admission.refusal);
  } else if (admission.evicted) {
    const char* kind = admission.evicted_unread ? "unread" : admission.evicted_mid_request ? "slow" : "idle";
    print_peer_line(ConsoleStream::err, *admission.evicted, "inbound connection closed for a new one",
                    fmt::format("{} inbound connection closed for a new one: {} reached | peer={}", kind,
                                admission.limit, *admission.evicted));
  }
}

}  // namespace qeln::p2p
