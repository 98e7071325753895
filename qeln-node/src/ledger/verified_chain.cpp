#include "ledger/verified_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ledger/chain_file.h"
#include "ledger/text.h"

namespace qeln {
namespace {

// A node loads one chain path; commands and tests a few more.
constexpr std::size_t kCachedPaths = 4;
// Covers the coarse clock file systems stamp times with.
constexpr std::int64_t kSettledNs = 1'000'000'000;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct Verified {
  FileIdentity identity;
  std::int64_t confirmed_at_ns = 0;  // the text was read no earlier than this
  std::shared_ptr<const std::string> text;
  ChainHandle chain;
};

std::mutex g_mutex;
std::map<std::string, Verified> g_verified;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::optional<Verified> cached(const std::string& key) {
  std::lock_guard lock(g_mutex);
  auto it = g_verified.find(key);
  if (it == g_verified.end()) return std::nullopt;
  return it->second;
}

void remember(const std::string& key, Verified entry) {
  std::lock_guard lock(g_mutex);
  if (g_verified.size() >= kCachedPaths && !g_verified.contains(key)) g_verified.erase(g_verified.begin());
  g_verified.insert_or_assign(key, std::move(entry));
}

// The whole content of an open regular file, or nothing on any failure.
std::optional<std::string> read_all(int fd, off_t size_hint) {
  std::string text;
  text.reserve(static_cast<std::size_t>(size_hint > 0 ? size_hint : 0));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

IoResult<ChainHandle> load_verified_chain(const std::filesystem::path& path) {
  const std::string key = path.string();
  // Any trouble with the file itself: load_chain gives the exact error.
  const auto uncached = [&path]() -> IoResult<ChainHandle> {
    auto chain = load_chain(path);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return std::make_shared<const Chain>(std::move(*chain));
  };

  Fd fd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return uncached();
  const FileIdentity identity = identity_of(st);
  const std::int64_t read_at = wall_clock_ns();
  const std::optional<Verified> known = cached(key);
  if (known && known->identity == identity && identity.modified_ns + kSettledNs < known->confirmed_at_ns) {
    return known->chain;
  }

  std::optional<std::string> text = read_all(fd.get(), st.st_size);
  if (!text) return uncached();
  if (known && *known->text == *text) {
    Verified again = *known;
    again.identity = identity;
    again.confirmed_at_ns = read_at;
    remember(key, std::move(again));
    return known->chain;
  }
  if (!is_valid_utf8(*text)) return uncached();
  auto verified_text = std::make_shared<const std::string>(*text);
  auto chain = chain_from_file_text(std::move(*text));
  if (!chain) return std::unexpected(std::move(chain.error()));
  ChainHandle handle = std::make_shared<const Chain>(std::move(*chain));
  remember(key, Verified{identity, read_at, std::move(verified_text), handle});
  return handle;
}

std::uint64_t load_local_height(const std::filesystem::path& path, std::uint64_t fallback) {
  auto chain = load_verified_chain(path);
  if (!chain || (*chain)->blocks.empty()) return fallback;
  return (*chain)->blocks.size() - 1;
}

}  // namespace qeln
