#include "ledger/descriptor.h"

#include <unistd.h>

namespace qeln {

void Descriptor::reset(int fd) noexcept {
  // close() is never repeated on EINTR: on Linux the descriptor is gone
  // either way, and a retry could close one another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

}  // namespace qeln
