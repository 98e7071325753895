/*
 * Lets a non-blocking flock, not the lock file's presence or text, decide which process is the
 * running one, so a file left behind by a crash blocks nobody.
 */
#include "window/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "state/data_paths.h"

namespace qeln::desktop {

std::filesystem::path instance_lock_path(const std::filesystem::path& data_root) {
  return data_root / "desktop.lock";
}

InstanceClaim claim_single_instance(const std::filesystem::path& lock_path) {
  InstanceClaim claim;
  if (lock_path.has_parent_path() && !ensure_private_folder(lock_path.parent_path())) return claim;
  // O_NONBLOCK: whatever lies there, opening it never waits.
  Descriptor file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file) return claim;
  int rc = 0;
  while ((rc = ::flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return claim;
    claim.held_elsewhere = true;
    char text[32] = {};
    const ssize_t n = ::pread(file.get(), text, sizeof text - 1, 0);
    pid_t pid = 0;
    // Parsing stops at the newline, so "4321\n" gives 4321; an empty file, as when the holder has
    // not written yet, leaves holder at 0.
    if (n > 0 && std::from_chars(text, text + n, pid).ec == std::errc() && pid > 0) claim.holder = pid;
    return claim;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Best effort: the lock is already held, so a failed write still returns a successful claim.
  if (::ftruncate(file.get(), 0) == 0) (void)::pwrite(file.get(), pid.data(), pid.size(), 0);
  claim.lock = std::move(file);
  return claim;
}

}  // namespace qeln::desktop
