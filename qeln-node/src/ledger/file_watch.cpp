#include "ledger/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ledger/file_calls.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;

std::atomic<std::size_t> g_instances{0};
std::atomic<bool> g_deaf{false};

// On a folder: what happens to the names in it, and to the folder itself.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On a file: its contents and its inode, by whatever name it is reached.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// As resolve_symlinks follows them.
constexpr int kMaxLinks = 40;

}  // namespace

FileWatch::~FileWatch() { disarm(); }

void FileWatch::disarm() {
  if (!fd_) return;
  fd_.reset();
  g_instances.fetch_sub(1, std::memory_order_relaxed);
  folders_.clear();
  files_.clear();
}

bool FileWatch::arm(std::span<const std::string> paths) {
  disarm();
  if (g_instances.fetch_add(1, std::memory_order_relaxed) >= kMaxInstances) {
    g_instances.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) {
    g_instances.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  for (const std::string& path : paths) {
    if (!watch_path(path)) {
      disarm();
      return false;
    }
  }
  return true;
}

// Walks the path one name at a time, as the kernel resolves it, following
// links: each folder on the way is watched for the next name (so a link or
// folder replaced anywhere on the way is an event), and the file it ends at
// for itself. The folder is watched before the name is looked at: a change
// between the two is an event.
bool FileWatch::watch_path(const std::string& text) {
  const fs::path given(text);
  if (given.empty()) return false;
  std::vector<fs::path> rest(given.begin(), given.end());
  std::reverse(rest.begin(), rest.end());  // the next name at the back
  fs::path folder(".");
  if (given.is_absolute()) {
    folder = "/";
    rest.pop_back();
  }
  int links = 0;
  while (!rest.empty()) {
    const fs::path name = std::move(rest.back());
    rest.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The folder is already one the walk reached, links resolved.
      folder = folder == "." || folder.filename() == ".." ? folder / ".." : folder.parent_path();
      continue;
    }
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kFolderEvents);
    if (wd < 0) return false;
    folders_.push_back({wd, name.native()});
    const fs::path next = folder / name;
    struct stat st {};
    // Missing: the folder watched tells when it comes.
    if (::lstat(next.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return false;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || target.empty()) return false;
      std::vector<fs::path> names(target.begin(), target.end());
      if (target.is_absolute()) {
        folder = "/";
        names.erase(names.begin());
      }
      rest.insert(rest.end(), names.rbegin(), names.rend());
      continue;
    }
    if (rest.empty()) {
      const int file_wd = ::inotify_add_watch(fd_.get(), next.c_str(), kFileEvents);
      if (file_wd < 0) return false;
      files_.push_back(file_wd);
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return true;  // stat fails on it as it is; the folder watch tells when it changes
    folder = next;
  }
  return true;  // the path named a folder
}

void FileWatch::set_deaf_for_testing(bool deaf) { g_deaf.store(deaf, std::memory_order_relaxed); }

bool FileWatch::quiet() {
  if (!fd_) return false;
  if (g_deaf.load(std::memory_order_relaxed)) return true;
  alignas(inotify_event) char buffer[4096];
  const auto counts = [this](const inotify_event& e) {
    if (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) return true;
    for (const int wd : files_) {
      if (wd == e.wd) return true;
    }
    // A folder's own change (its modes, say) may hide a file from stat.
    if (e.len == 0) return true;
    const std::string_view name(e.name, ::strnlen(e.name, e.len));
    for (const NameWatch& w : folders_) {
      if (w.wd == e.wd && w.name == name) return true;
    }
    return false;
  };
  for (;;) {
    const ssize_t n = file_calls().read_events(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      disarm();
      return false;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (counts(*event)) {
        disarm();
        return false;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace qeln
