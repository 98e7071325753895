#pragma once
// Gzip-compressed tar archives built in memory for the bundle tests.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qeln::desktop::test {

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string path;
  std::string body;  // a file's bytes, or a link's target
  Kind kind = Kind::file;
  mode_t mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace qeln::desktop::test
