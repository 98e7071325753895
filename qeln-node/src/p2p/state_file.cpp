/*
 * Moves a state file that could not be read out of the way and reports its new place, or returns
 * the move's error kind with both reasons in the text.
 */
#include "p2p/state_file.h"

#include <fmt/core.h>

#include <cstdio>

#include "runtime/log.h"

namespace qeln::p2p {

IoStatus set_aside_unreadable(const std::filesystem::path& path, std::string_view reason) {
  auto moved = move_aside_corrupt(path);
  if (!moved) {
    return std::unexpected(IoError{moved.error().kind, fmt::format("{} is unreadable ({}) and could not be moved aside: {}",
                                                                   path.string(), reason, moved.error().message)});
  }
  const std::string line =
      fmt::format("state file moved aside | file={} moved_to={} reason={}", path.string(), moved->string(), reason);
  // Flushed first so that output already buffered shows before this line when both streams share a
  // terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  log_to_file("node.log", "p2p", line);
  return {};
}

}  // namespace qeln::p2p
