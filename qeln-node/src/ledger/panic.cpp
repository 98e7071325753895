#include "ledger/panic.h"

#include <cerrno>
#include <cstring>

#include "ledger/error.h"

namespace qeln {

void panic(std::string message) { throw Panic(std::move(message)); }

IoError io_error_from_errno(int err) {
  IoErrorKind kind = IoErrorKind::other;
  switch (err) {
    case ENOENT: case ENOTDIR: kind = IoErrorKind::not_found; break;
    case EACCES: case EPERM: kind = IoErrorKind::permission_denied; break;
    case EEXIST: kind = IoErrorKind::already_exists; break;
    case EINTR: kind = IoErrorKind::interrupted; break;
    case EINVAL: kind = IoErrorKind::invalid_input; break;
    default: break;
  }
  // Same shape as the usual "No such file or directory (os error 2)" texts.
  return IoError{kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace qeln
