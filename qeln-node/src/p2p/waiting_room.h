#pragma once
// Where the shared address's connections (is_shared_peer_key) wait for
// their first byte before they ask for a place. A peer behind that address
// (an onion peer) sends its first byte a whole circuit round trip after its
// connection, so its connection is never closed for a newer one while it
// waits: a newcomer finding the room full is refused instead. A connection
// that has nothing to send costs a descriptor and a timer, so the room is
// much larger than the table. Safe from any thread.

#include <atomic>
#include <cstddef>

namespace qeln::p2p {

class WaitingRoom {
 public:
  // `capacity`: connections waiting at once (0 counts as 1).
  explicit WaitingRoom(std::size_t capacity = default_capacity());

  // Takes a seat; false when the room is full.
  bool enter();
  // Gives a seat back.
  void leave();

  std::size_t size() const { return seated_.load(); }
  std::size_t capacity() const { return capacity_; }

  // A quarter of the descriptors this process may open, at most 4,096 and
  // at least 64.
  static std::size_t default_capacity();

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> seated_{0};
};

}  // namespace qeln::p2p
