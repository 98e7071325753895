// Every state file the node reads, with something else in its place: a link
// to a device, a FIFO, a folder, a file past the size cap. Each reader
// answers at once with its load error; what is no regular file stays where
// it is, and only a regular file is set aside where a damaged one would be.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "../ledger/chain_fixture.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "ledger/mempool.h"
#include "ledger/verified_chain.h"
#include "ledger/wallet.h"
#include "p2p/known_peers.h"
#include "p2p/orphans.h"
#include "p2p/reputation.h"
#include "p2p/shared_mempool.h"
#include "profile/store.h"
#include "runtime/config.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

enum class Kind { device_link, fifo, folder, oversized };

struct KindCase {
  Kind kind;
  const char* name;
};
constexpr KindCase kKinds[] = {
    {Kind::device_link, "link to /dev/zero"},
    {Kind::fifo, "FIFO"},
    {Kind::folder, "folder"},
    {Kind::oversized, "past the cap"},
};

// Puts the kind at `path`; an oversized file is sparse, one byte past `cap`.
void make(Kind kind, const fs::path& path, std::uint64_t cap) {
  switch (kind) {
    case Kind::device_link: fs::create_symlink("/dev/zero", path); break;
    case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::folder: fs::create_directory(path); break;
    case Kind::oversized: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cap + 1)), 0);
      ::close(fd);
      break;
    }
  }
}

// The text each kind's load error holds.
std::string expected_text(Kind kind, std::uint64_t cap) {
  switch (kind) {
    case Kind::device_link: return "not a regular file (character device)";
    case Kind::fifo: return "not a regular file (FIFO)";
    case Kind::folder: return "Is a directory (os error 21)";
    case Kind::oversized: return "file too large (more than " + std::to_string(cap) + " bytes)";
  }
  return {};
}

// The file type at `path` without following a link.
fs::file_type type_at(const fs::path& path) { return fs::symlink_status(path).type(); }

// Runs a reader, failing when it has not answered within a few seconds; a
// reader stuck on a FIFO is then let go by a writer that opens and closes.
std::string promptly(const fs::path& path, const std::function<std::string()>& read) {
  auto answer = std::async(std::launch::async, read);
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 10 s for " << path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return answer.get();
}

template <class R>
std::string error_of(const R& result) {
  if (result) return "<loaded>";
  if constexpr (requires { result.error().message; }) {
    return result.error().message;
  } else {
    return result.error();
  }
}

// Whether a load error is the cap's "file too large (more than N bytes)".
bool reader_refuses_too_large(const std::string& error) {
  return error.starts_with("file too large (more than ");
}

struct Reader {
  const char* name;
  std::uint64_t cap;
  std::function<std::string(const fs::path&)> read;
  // A damaged file of this reader is set aside (and the load then starts
  // afresh); a special file never is.
  bool sets_aside_damaged = false;
};

std::vector<Reader> readers() {
  const auto ok = [](const auto& result) { return error_of(result); };
  return {
      {"chain", kMaxStateFileBytes, [=](const fs::path& p) { return ok(load_chain(p)); }},
      {"verified chain", kMaxStateFileBytes,
       [=](const fs::path& p) { return ok(load_verified_chain(VerifiedChains(), p)); }},
      {"mempool", mempool_file_cap(), [=](const fs::path& p) { return ok(load_mempool(p)); }},
      {"mempool for an update", mempool_file_cap(),
       [=](const fs::path& p) { return ok(p2p::load_mempool_for_update(p)); }, true},
      {"orphans", p2p::kMaxOrphanFileBytes, [=](const fs::path& p) { return ok(p2p::load_orphan_store(p)); }},
      {"known peers", kMaxSmallStateFileBytes, [=](const fs::path& p) { return ok(p2p::load_known_peers(p)); }},
      {"reputation", kMaxSmallStateFileBytes, [=](const fs::path& p) { return ok(p2p::load_peer_reputation(p)); }},
      {"profiles", kMaxSmallStateFileBytes, [=](const fs::path& p) { return ok(load_profile_store(p)); }},
      {"profiles for an update", kMaxSmallStateFileBytes,
       [](const fs::path& p) {
         ProfileOptions quiet;
         quiet.report = [](std::string_view) {};
         auto updated = update_profile_store(p, quiet, OnUnparsable::move_aside,
                                             [](ProfileStore&) -> Result<bool> { return false; });
         return updated ? std::string("<loaded>") : profile_update_text(updated.error());
       },
       true},
      {"wallet", kMaxSmallStateFileBytes, [=](const fs::path& p) { return ok(load_wallet_file(p)); }},
      {"config", kMaxSmallStateFileBytes, [=](const fs::path& p) { return ok(load_node_config(p.string())); }},
  };
}

TEST(StateFileKinds, EveryReaderRefusesWhatIsNoRegularFileOrTooLargeAtOnce) {
  for (const Reader& reader : readers()) {
    for (const KindCase& kind : kKinds) {
      SCOPED_TRACE(std::string(reader.name) + ", " + kind.name);
      ScratchDir dir;
      const fs::path path = dir / "state.json";
      make(kind.kind, path, reader.cap);
      const fs::file_type before = type_at(path);

      const std::string error = promptly(path, [&] { return reader.read(path); });
      const bool set_aside = kind.kind == Kind::oversized && reader.sets_aside_damaged;
      if (set_aside) {
        EXPECT_EQ(error, "<loaded>") << "started afresh once the file was set aside";
      } else {
        EXPECT_NE(error.find(expected_text(kind.kind, reader.cap)), std::string::npos) << error;
      }

      std::vector<std::string> aside;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".corrupt-") != std::string::npos) aside.push_back(name);
      }
      if (set_aside) {
        EXPECT_EQ(aside.size(), 1u) << "a regular file too large is set aside as a damaged one is";
      } else {
        EXPECT_TRUE(aside.empty()) << aside.size();
        EXPECT_EQ(type_at(path), before) << "left where it is";
      }
    }
  }
}

// A sparse file of NULs (a damaged disk, an interrupted copy).
void put_sparse(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A gigabyte of NULs where the pool or the orphan store belongs is more than
// their limits could ever fill: refused unread, and set aside by a change.
TEST(StateFileKinds, ADamagedFileFarPastWhatItsLimitsAllowIsRefusedUnread) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> read;
  };
  const Case cases[] = {
      {"mempool", [](const fs::path& p) { return error_of(load_mempool(p)); }},
      {"orphans", [](const fs::path& p) { return error_of(p2p::load_orphan_store(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = dir / "state.json";
    put_sparse(path, kGiB);
    EXPECT_TRUE(reader_refuses_too_large(c.read(path))) << c.read(path);
  }
  ScratchDir dir;
  const fs::path path = dir / "mempool.json";
  put_sparse(path, kGiB);
  const auto pool = p2p::load_mempool_for_update(path);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_TRUE(pool->transactions.empty());
  EXPECT_FALSE(fs::exists(path)) << "set aside";
}

// Under an address-space limit, a damaged file whose text cannot get its
// memory is answered as a damaged file: the load fails with its error
// (never an exception out of the request), a change sets the pool's file
// aside, and the chain's file stays where it is. Run in a child process of
// its own, whose limit ends with it.
TEST(StateFileKinds, ALoadThatCannotGetItsMemoryReadsAsADamagedFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint64_t kSize = 100u << 20;  // under each file's cap
  ScratchDir dir;
  for (const char* name : {"mempool.json", "orphans.json", "chain.json"}) put_sparse(dir / name, kSize);
  // The child's own answer: 0 when every load answered as for a damaged
  // file, else the first that did not (named on standard error).
  const auto loads_as_damaged = [&]() -> int {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (48u << 20));
    const rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) return 2;
    const auto damaged = [](const auto& r) {
      return !r && r.error().kind == IoErrorKind::invalid_data &&
             r.error().message.find("not enough memory") != std::string::npos;
    };
    const auto fault = [](const char* what, const std::string& error) {
      std::fprintf(stderr, "%s: %s\n", what, error.c_str());
      return 1;
    };
    if (auto r = load_mempool(dir / "mempool.json"); !damaged(r)) return fault("mempool", error_of(r));
    if (auto r = p2p::load_orphan_store(dir / "orphans.json"); !damaged(r)) return fault("orphans", error_of(r));
    if (auto r = load_chain(dir / "chain.json"); !damaged(r)) return fault("chain", error_of(r));
    if (auto r = load_verified_chain(VerifiedChains(), dir / "chain.json"); !damaged(r))
      return fault("verified chain", error_of(r));
    if (auto r = p2p::load_mempool_for_update(dir / "mempool.json"); !r || fs::exists(dir / "mempool.json")) {
      return fault("mempool for an update", error_of(r));
    }
    if (!fs::exists(dir / "chain.json")) return fault("chain", "moved");
    return 0;
  };
  const auto child = [&] {
    const int code = loads_as_damaged();
    std::error_code ignored;
    fs::remove_all(dir.path(), ignored);
    std::_Exit(code);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(StateFileKinds, ARegularFileThroughALinkStillLoads) {
  ScratchDir dir;
  const fs::path real = dir / "real.json";
  ASSERT_TRUE(save_chain(testing::make_chain(2, testing::test_wallet("state-files")), real));
  fs::create_symlink(real, dir / "chain.json");
  auto chain = load_chain(dir / "chain.json");
  ASSERT_TRUE(chain) << chain.error().message;
  EXPECT_EQ(chain->blocks.size(), 3u);  // genesis and two
  auto text = read_file_utf8(dir / "chain.json", fs::file_size(real));
  ASSERT_TRUE(text);
  EXPECT_FALSE(read_file_utf8(dir / "chain.json", fs::file_size(real) - 1));
}

}  // namespace
}  // namespace qeln
