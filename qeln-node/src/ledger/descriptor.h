#pragma once
// The one owner of an open descriptor (a file, a socket, an inotify or
// netlink instance): closed when dropped, moved rather than copied, so a
// descriptor a function opens is closed on every path out of it.

#include <utility>

namespace qeln {

class Descriptor {
 public:
  Descriptor() noexcept = default;
  // Takes `fd` over; -1 (or any negative value) holds nothing.
  explicit Descriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The descriptor, or -1; still owned here.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Closes what is held and takes `fd` over.
  void reset(int fd = -1) noexcept;
  // Hands the descriptor over to the caller, who closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace qeln
