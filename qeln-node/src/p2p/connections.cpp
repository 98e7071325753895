#include "p2p/connections.h"

#include <fmt/core.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "p2p/socket_calls.h"

namespace qeln::p2p {

InboundConnection::InboundConnection(std::string address, bool loopback, int fd)
    : address_(std::move(address)), loopback_(loopback), fd_(fd) {}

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

InboundConnections::Admission InboundConnections::admit(const std::string& address, bool loopback,
                                                        std::uint64_t max_peers, int fd,
                                                        std::chrono::steady_clock::time_point now) {
  const P2PPolicy policy = p2p_policy();
  const std::uint64_t share =
      loopback ? policy.max_loopback_connections_per_address : policy.max_connections_per_address;
  const std::uint64_t capacity = std::max<std::uint64_t>(max_peers, 1);
  const bool many_peers = is_shared_peer_key(address);
  Admission admission;
  std::shared_ptr<InboundConnection> victim;
  {
    std::lock_guard lock(mutex_);
    // The oldest whose request has not been read, among those `of` accepts;
    // open_ is in admission order, and every connection owes one request
    // from its start.
    InboundConnection::State chosen_in = InboundConnection::serving;
    const auto slowest = [&](auto of) {
      return std::find_if(open_.begin(), open_.end(), [&](const auto& c) {
        if (!of(*c)) return false;
        chosen_in = c->try_evict();
        return chosen_in != InboundConnection::serving;
      });
    };
    // The shared address's connections are many peers': closing its own
    // slowest for a newer one costs no other address anything.
    const auto own_slowest = [&] {
      return many_peers ? slowest([&](const InboundConnection& c) { return c.address() == address; }) : open_.end();
    };
    const auto from_address = static_cast<std::uint64_t>(std::count_if(
        open_.begin(), open_.end(), [&](const auto& c) { return c->address() == address; }));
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
      admission.evicted_mid_request = chosen_in == InboundConnection::active;
    }
    admission.connection = std::make_shared<InboundConnection>(address, loopback, fd);
    open_.push_back(admission.connection);
  }
  if (victim) victim->close_socket(victim);
  return admission;
}

void InboundConnections::release(const std::shared_ptr<InboundConnection>& connection) {
  std::lock_guard lock(mutex_);
  std::erase(open_, connection);
}

std::size_t InboundConnections::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace qeln::p2p
