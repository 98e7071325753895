#include "rpc/chain_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "ledger/chain_file.h"
#include "ledger/files.h"

namespace qeln {
namespace {

// A server reads one chain path; a few more are kept for tools and tests.
constexpr std::size_t kCachedPaths = 4;

struct Verified {
  std::shared_ptr<const std::string> text;
  ChainHandle chain;
};

std::mutex g_mutex;
std::map<std::string, Verified> g_verified;

// Whether the file holds exactly `text` now, compared as it is read through
// one reused buffer (a large chain file is not copied for each request).
bool file_holds(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == text.size();
  thread_local std::vector<char> buffer(256 * 1024);
  std::size_t offset = 0;
  while (same) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && offset == text.size();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    same = offset + got <= text.size() && std::memcmp(buffer.data(), text.data() + offset, got) == 0;
    offset += got;
  }
  ::close(fd);
  return same;
}

std::optional<Verified> verified_entry(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const auto it = g_verified.find(path);
  if (it == g_verified.end()) return std::nullopt;
  return it->second;
}

}  // namespace

IoResult<ChainHandle> load_chain_shared(const std::string& path) {
  if (const auto known = verified_entry(path); known && file_holds(path, *known->text)) return known->chain;
  auto text = read_file_utf8(path);
  if (!text) return std::unexpected(text.error());
  auto key = std::make_shared<const std::string>(*text);
  auto chain = chain_from_file_text(std::move(*text));
  if (!chain) return std::unexpected(chain.error());
  ChainHandle handle = std::make_shared<const Chain>(std::move(*chain));
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_verified.size() >= kCachedPaths && !g_verified.contains(path)) g_verified.erase(g_verified.begin());
  g_verified.insert_or_assign(path, Verified{std::move(key), handle});
  return handle;
}

}  // namespace qeln
