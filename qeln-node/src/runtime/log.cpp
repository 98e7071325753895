#include "runtime/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ledger/clock.h"
#include "ledger/descriptor.h"
#include "ledger/files.h"
#include "ledger/text.h"

namespace qeln {
namespace {

IoError error_from(const std::error_code& ec) {
  return io_error_from_errno(ec.value());
}

// Shifts the numbered siblings up by one and renames the live file to .1
// when it holds `due_at` bytes or more, under an exclusive flock on the live
// file so that two writers (threads or processes) that both found it full
// rotate it only once.
IoStatus rotate_if_due(const std::filesystem::path& path, std::uint64_t due_at) {
  const Descriptor live(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!live) return {};  // gone meanwhile: someone else rotated it
  while (::flock(live.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  }
  struct stat locked {};
  struct stat named {};
  if (::fstat(live.get(), &locked) != 0) return std::unexpected(io_error_from_errno(errno));
  if (::stat(path.c_str(), &named) != 0 || named.st_ino != locked.st_ino ||
      named.st_dev != locked.st_dev) {
    return {};  // already rotated by the writer that held the lock before us
  }
  if (static_cast<std::uint64_t>(locked.st_size) < due_at) return {};

  for (int n = kLogRotatedFiles; n >= 1; --n) {
    const auto sibling = rotated_log_path(path, n);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(sibling, ec))) continue;
    if (n == kLogRotatedFiles) {
      std::filesystem::remove(sibling, ec);
    } else {
      std::filesystem::rename(sibling, rotated_log_path(path, n + 1), ec);
    }
  }
  std::error_code ec;
  std::filesystem::rename(path, rotated_log_path(path, 1), ec);
  if (ec) return std::unexpected(error_from(ec));
  return {};
}

}  // namespace

std::filesystem::path log_folder_from_environment() {
  const char* dir = std::getenv("QELN_LOG_DIR");
  if (dir != nullptr) {
    const std::string_view value(dir);
    if (is_valid_utf8(value) && !trim_whitespace(value).empty()) return std::filesystem::path(std::string(value));
  }
  return {};
}

std::filesystem::path log_file_path(std::string_view file_name) {
  return log_folder_from_environment() / std::string(file_name);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path, int n) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = name;
  std::string extension = "log";
  // A leading dot starts a hidden name, not an extension.
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) extension = "log";
  }
  return path.parent_path() / (stem + "." + extension + "." + std::to_string(n));
}

std::string format_log_line(std::uint64_t unix_seconds, std::string_view component,
                            std::string_view message) {
  std::string line;
  line.reserve(message.size() + component.size() + 26);
  line += '[';
  line += std::to_string(unix_seconds);
  line += "] [";
  line += component;
  line += "] ";
  for (char c : message) line += (c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

namespace {

// Rotates path when it holds `due_at` bytes or more, creates its parent
// folder when missing, then appends `bytes` with one write.
IoStatus append_rotating(const std::filesystem::path& path, std::string_view bytes, std::uint64_t due_at) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= due_at) {
    if (auto rotated = rotate_if_due(path, due_at); !rotated) return rotated;
  }
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(error_from(ec));
  }
  const Descriptor out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!out) return std::unexpected(io_error_from_errno(errno));
  // One write per line keeps concurrent appenders from interleaving.
  return write_fd_fully(out.get(), bytes);
}

}  // namespace

IoStatus append_rotating_log_line(const std::filesystem::path& path, std::string_view component,
                                  std::string_view message) {
  return append_rotating(path, format_log_line(unix_now(), component, message), kLogRotateBytes);
}

IoStatus append_rotating_log_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // A file not empty yet is rotated before the write that would take it past
  // the bound.
  const std::uint64_t due_at = bytes.size() >= kLogRotateBytes ? 1 : kLogRotateBytes - bytes.size() + 1;
  return append_rotating(path, bytes, due_at);
}

void log_to_file(std::string_view file_name, std::string_view component, std::string_view message) {
  (void)append_rotating_log_line(log_file_path(file_name), component, message);
}

}  // namespace qeln
