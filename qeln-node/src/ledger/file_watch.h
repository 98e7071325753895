#pragma once
// Whether any of a few files may have changed since a moment, told by one
// non-blocking read of an inotify instance of the watch's own: no stat, no
// lock shared with another thread. It watches every folder on the way to
// each file for the next name (links followed), and the file itself (a
// write through another hard link or a bind mount).
//
// One watch belongs to one thread: a read takes the events it finds, so an
// instance shared by threads would let one take a change from under another.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "ledger/descriptor.h"

namespace qeln {

class FileWatch {
 public:
  FileWatch() = default;
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches `paths` from now on, afresh. False when they cannot all be
  // watched (no instance left for this process or user, a folder missing,
  // too many links): the watch then stays unarmed.
  bool arm(std::span<const std::string> paths);
  // True while armed and nothing that could change one of the files (its
  // contents, times, modes, a rename or removal over it or over a link to
  // it, a lost event) happened since arm(). The first change disarms it.
  bool quiet();
  bool armed() const { return fd_.valid(); }
  void disarm();

  // Instances one process keeps at most: each user has few (128 by
  // default), and other programs need theirs.
  static constexpr std::size_t kMaxInstances = 8;

  // Tests: every watch acts as one on a file system that sends no change
  // events (armed, and quiet whatever happens to the files).
  static void set_deaf_for_testing(bool deaf);

 private:
  struct NameWatch {
    int wd = -1;
    std::string name;
  };
  bool watch_path(const std::string& path);

  Descriptor fd_;  // the inotify instance
  std::vector<NameWatch> folders_;  // events for these names count
  std::vector<int> files_;          // every event counts
};

}  // namespace qeln
