/*
 * Runs the state file functions against real files in a fresh temporary folder for each test:
 * atomic replacement, content built from pieces, UTF-8 reading, the lock on a state file and the
 * setting aside of damaged files. A typical test arranges the folder, makes one call, then
 * compares contents and a sorted listing, so that a leftover temporary file or an unwanted change
 * shows up. The tests with several processes fork before they start threads of their own, and the
 * children report through their exit codes, because a failed check in a child would not reach the
 * parent.
 */
#include "ledger/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/clock.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own for one test, removed with its contents at the end of the scope, also when a
// failed assertion returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so it needs a writable string and not
    // a constant.
    std::string tmpl = (fs::temp_directory_path() / "qeln-files-XXXXXX").native();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed cleanup is passed over instead of being thrown out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a block inside another current folder and returns to the old one.
class InFolder {
 public:
  // The old folder is read in the initialiser, before the change. The current folder belongs to
  // the whole process, so no other thread should rely on relative paths meanwhile.
  explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  // Declare this after the TempDir it enters: locals are destroyed in reverse order, so the folder
  // is left before it is removed.
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Reads raw bytes without the UTF-8 check of the reader under test. A file that cannot be opened
// gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces old content in place. The stream is a temporary, so it is flushed and closed by the end
// of the statement.
void put(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Names are relative to dir and sorted, because the iterator promises no order. Links to folders
// are listed but not entered.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir));
  std::sort(names.begin(), names.end());
  return names;
}

// lstat looks at the entry itself and not at what a link leads to; the mask drops the file type
// and keeps the permission bits.
mode_t permissions_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs body(0..n-1) on n threads; true when every call returned true.
bool all_in_threads(int n, const std::function<bool(int)>& body) {
  std::atomic<bool> all_ok = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    // t is copied because the loop goes on changing it; the rest may be captured by reference, as
    // the threads are joined before this function returns. A failure stops no other thread.
    threads.emplace_back([&, t] {
      if (!body(t)) all_ok = false;
    });
  }
  for (auto& th : threads) th.join();
  return all_ok;
}

// Waits for a forked child and reports whether it exited with 0.
bool child_succeeded(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal has no exit code, so WIFEXITED has to be checked first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AtomicWrite, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::optional<std::string> old_target;
    std::optional<std::string> leftover_temp;
    std::string content;
  };
  // The last case gives its length, 6, because a plain literal would end at the zero byte. Its
  // 0xff is not valid UTF-8, and the writer must store it unchanged all the same.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, std::nullopt, "abc"},
      {"longer old content", "a much longer old content than the new one", std::nullopt, "short"},
      {"empty content", "x", std::nullopt, ""},
      {"leftover temp", "old", "stale bytes from a failed write, longer than the new", "new"},
      {"bytes unchanged", std::nullopt, std::nullopt, std::string("a\0b\r\n\xff", 6)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir / "chain.json";
    if (c.old_target) put(target, *c.old_target);
    // The stale bytes are longer than the new ones, so a writer that did not empty the file would
    // leave "newle bytes from..." in the target.
    if (c.leftover_temp) put(dir / ".chain.json.tmp", *c.leftover_temp);
    auto r = write_file_atomic(target, c.content);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(slurp(target), c.content) << c.name;
    // The exact listing catches a temporary file left behind as well as a missing target.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"chain.json"}) << c.name;
  }
}

// Text, ranges of the last version and text made at write time, in order;
// made text of another length than announced fails the write.
TEST(AtomicWrite, PiecesOfTextRangesAndMadeTextAreWrittenAndHashedInOrder) {
  TempDir dir;
  const fs::path target = dir / "orphans.json";
  put(target, "0123456789");
  // Opened before the write replaces the target: the descriptor keeps the old version readable
  // after the rename, so ranges still come from "0123456789".
  const int source = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  int made = 0;
  FilePieces pieces;
  pieces.append("ab");
  pieces.copy(2, 3);
  // The length is announced up front, which lets the total size be known before the text exists.
  pieces.make(3, [&] {
    ++made;
    return std::string("xyz");
  });
  pieces.append("!");
  // 2 bytes of text, 3 copied, 3 made and 1 of text give 9. Made text counts as built, so 6 are
  // built and 3 copied.
  EXPECT_EQ(pieces.size(), 9u);
  EXPECT_EQ(pieces.built_bytes(), 6u);
  EXPECT_EQ(pieces.copied_bytes(), 3u);
  EXPECT_EQ(made, 0);  // nothing made before it is written
  Sha256 part;
  // The two numbers are a start and an end, with the end left out: bytes 1 to 6 of "ab234xyz!" are
  // "b234xy", so the range cuts into the first text and the made text.
  ASSERT_TRUE(pieces.hash(part, 1, 7, source));
  EXPECT_EQ(part.finish(), Sha256().update("b234xy").finish());
  ASSERT_TRUE(write_file_atomic_stamped(target, pieces, source));
  EXPECT_EQ(slurp(target), "ab234xyz!");
  // Once for the hash and once for the write: made text is not kept, so its function must give the
  // same text on each call.
  EXPECT_EQ(made, 2);

  FilePieces wrong;
  wrong.append("a");
  // Announces 2 bytes and gives 8. No piece copies a range, so the write can do without a source
  // and takes -1.
  wrong.make(2, [] { return std::string("too long"); });
  const auto failed = write_file_atomic_stamped(target, wrong, -1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(slurp(target), "ab234xyz!");
  ::close(source);
}

TEST(AtomicWrite, BareFileNameWritesBesideItInTheCurrentFolder) {
  TempDir dir;
  InFolder here(dir.path());
  // A bare name has an empty parent path, which has to be taken as the current folder, also for
  // the temporary file.
  ASSERT_TRUE(write_file_atomic("mempool.json", "[]").has_value());
  fs::create_directory("data");
  ASSERT_TRUE(write_file_atomic("data/peers.json", "{}").has_value());
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"data", "data/peers.json", "mempool.json"}));
  EXPECT_EQ(slurp(dir / "mempool.json"), "[]");
}

TEST(AtomicWrite, PathsWithoutAUsableFileNameTouchNothing) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  // The test works one level down, so a write that strayed to either the current folder or its
  // parent would appear in the listing at the end.
  InFolder here(dir / "sub");
  // Some of these have no last part at all, some end in a dot name that means a folder, and one
  // name is not valid UTF-8. They must be refused before anything is created.
  for (const fs::path& p : {fs::path(""), fs::path("/"), fs::path(".."), fs::path("sub/.."),
                            fs::path("."), fs::path("bad\xff.json"), fs::path("x/")}) {
    auto r = write_file_atomic(p, "content");
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input) << p;
    EXPECT_EQ(r.error().message, "gecersiz dosya yolu") << p;
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"sub"});
}

TEST(AtomicWrite, MissingFolderIsNotFoundAndCreatesNothing) {
  TempDir dir;
  auto r = write_file_atomic(dir / "nope" / "chain.json", "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::not_found);
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndTheFullTemporaryFile) {
  TempDir dir;
  // A file cannot be renamed over a folder, so this lets the temporary file be written in full and
  // makes only the last step fail.
  fs::create_directory(dir / "chain.json");
  put(dir / "chain.json" / "inside", "kept");
  auto r = write_file_atomic(dir / "chain.json", "new content");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "chain.json"));
  EXPECT_EQ(slurp(dir / "chain.json" / "inside"), "kept");
  // The temporary file is kept after a failed rename, so the new content is not lost.
  EXPECT_EQ(slurp(dir / ".chain.json.tmp"), "new content");
}

TEST(AtomicWrite, SymlinkAtTheTemporaryPathIsNotFollowed) {
  TempDir dir;
  put(dir / "victim", "precious");
  // A plain leftover file at this path is reused, as an earlier test shows, but opening a link
  // here would overwrite the file it leads to. The write has to fail and make no target.
  fs::create_symlink(dir / "victim", dir / ".chain.json.tmp");
  auto r = write_file_atomic(dir / "chain.json", "attacker-chosen");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "chain.json"));
}

// A state file kept elsewhere through a symlink: the link stays a link and
// the write lands in its target, or the write is refused and nothing moves.
TEST(AtomicWrite, WritesThroughASymlinkedTargetAndKeepsTheLink) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;  // makes data/chain.json a link
    std::string lands_in;                          // relative to the temp dir; empty: refused
  };
  const std::vector<Case> cases = {
      {"absolute link",
       [](const TempDir& d) { fs::create_symlink(d / "disk/chain.json", d / "data/chain.json"); }, "disk/chain.json"},
      {"relative links in a chain",
       [](const TempDir& d) {
         // Each relative target is resolved from the folder of its own link: data/chain.json leads
         // to disk/hop.json, and from there "chain.json" means disk/chain.json, not the link it
         // started from.
         fs::create_symlink("../disk/hop.json", d / "data/chain.json");
         fs::create_symlink("chain.json", d / "disk/hop.json");
       },
       "disk/chain.json"},
      {"link to a file not yet there",
       [](const TempDir& d) {
         // With its target gone the link leads nowhere, and the write must create the file there
         // instead of replacing the link.
         fs::remove(d / "disk/chain.json");
         fs::create_symlink(d / "disk/chain.json", d / "data/chain.json");
       },
       "disk/chain.json"},
      {"link into a folder not there",
       [](const TempDir& d) { fs::create_symlink(d / "unmounted/chain.json", d / "data/chain.json"); }, ""},
      {"link loop",
       [](const TempDir& d) {
         // The two links lead to each other, so following them has to stop with an error and not
         // run for ever.
         fs::create_symlink("loop.json", d / "data/chain.json");
         fs::create_symlink("chain.json", d / "data/loop.json");
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "disk");
    put(dir / "disk/chain.json", "old chain");
    c.arrange(dir);
    // The text of the link is recorded before the write, since a link that was replaced or
    // redirected could still give the right content.
    const fs::path link_target = fs::read_symlink(dir / "data/chain.json");
    const std::vector<std::string> before = listing(dir.path());

    auto r = write_file_atomic(dir / "data/chain.json", "new chain");
    // This has to hold before going on, because read_symlink throws when the path is no link.
    ASSERT_TRUE(fs::is_symlink(dir / "data/chain.json")) << c.name;
    EXPECT_EQ(fs::read_symlink(dir / "data/chain.json"), link_target) << c.name;
    if (c.lands_in.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message.find("sembolik bağlantının hedefine yazılamıyor"), std::string::npos)
          << c.name << ": " << r.error().message;
      // The error must name the path the caller gave, which is the link, so that a user can find
      // it.
      EXPECT_NE(r.error().message.find((dir / "data/chain.json").native()), std::string::npos) << c.name;
      EXPECT_EQ(listing(dir.path()), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(slurp(dir / c.lands_in), "new chain") << c.name;
    EXPECT_EQ(slurp(dir / "data/chain.json"), "new chain") << c.name;
    std::vector<std::string> after = listing(dir.path());
    // A target that was missing before is the one name allowed to be new; it is taken out so the
    // two listings can be compared as they are.
    if (std::find(before.begin(), before.end(), c.lands_in) == before.end()) {
      std::erase(after, c.lands_in);
    }
    EXPECT_EQ(after, before) << c.name << ": no temporary file left, nothing else made";
  }
}

// A FIFO, a socket, or a link to one (a device, as root) is never renamed
// over: the write is refused as a read of it is, and nothing in the folder
// changes.
TEST(AtomicWrite, AFifoOrSocketTargetIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;  // makes "special" and, maybe, links to it
    const char* target;
    const char* error;
  };
  // Nothing reads this FIFO, so a writer that opened it in blocking mode would hang the test
  // instead of failing it.
  const auto fifo = [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "special").c_str(), 0600), 0); };
  const std::vector<Case> cases = {
      {"a FIFO", fifo, "special", "not a regular file (FIFO)"},
      {"a link to a FIFO",
       [&](const TempDir& d) {
         fifo(d);
         fs::create_symlink(d / "special", d / "scores.json");
       },
       "scores.json", "not a regular file (FIFO)"},
      {"a socket",
       [](const TempDir& d) {
         // bind creates the socket's file, and closing the descriptor does not remove it.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (d / "special").native();
         // The field has a small fixed size. Strictly less leaves room for the ending zero, which
         // the zeroed address already holds.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "special", "not a regular file (socket)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.arrange(dir);
    const std::vector<std::string> before = listing(dir.path());
    auto r = write_file_atomic(dir / c.target, "{}");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(listing(dir.path()), before) << c.name;
    struct stat st {};
    // Looks at the special file itself, also when the write went through the link to it.
    ASSERT_EQ(::lstat((dir / "special").c_str(), &st), 0) << c.name;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << c.name;
  }
}

TEST(AtomicWrite, SecretFilesAreOwnerOnly) {
  TempDir dir;
  // With the mask cleared, the permissions seen are those the writer asked for. A usual mask of
  // 022 would hide a file opened with 0666 behind 0644. The mask belongs to the process and is put
  // back before the first assertion can return.
  mode_t old_mask = ::umask(0);
  auto normal = write_file_atomic(dir / "chain.json", "{}");
  auto secret = write_file_atomic(dir / "profile.json", "{\"k\":1}", FileMode::secret);
  // A leftover temporary file made with wide permissions must not carry them over.
  put(dir / ".wallet.json.tmp", "old");
  ::chmod((dir / ".wallet.json.tmp").c_str(), 0666);
  auto wallet = write_file_atomic(dir / "wallet.json", "{\"k\":2}", FileMode::secret);
  ::umask(old_mask);
  ASSERT_TRUE(normal && secret && wallet);
  EXPECT_EQ(permissions_of(dir / "chain.json"), 0666u);
  EXPECT_EQ(permissions_of(dir / "profile.json"), 0600u);
  // The leftover file had 0666, so opening it again is not enough: its mode has to be narrowed or
  // the file made anew.
  EXPECT_EQ(permissions_of(dir / "wallet.json"), 0600u);
  EXPECT_EQ(slurp(dir / "wallet.json"), "{\"k\":2}");
}

// Payloads of different lengths whose every byte depends on the writer, so a
// mixture of two writes or a short file is never mistaken for a valid one.
std::string payload(int writer, int round) {
  std::string head = std::to_string(writer) + ":" + std::to_string(round) + "|";
  // Lengths run from 2000 to 61999 bytes. Writer 1 in round 1 gives 112648, which leaves 52648, so
  // 54648 letters 'b' follow the head "1:1|".
  std::size_t body = 2000 + static_cast<std::size_t>((writer * 7919 + round * 104729) % 60000);
  return head + std::string(body, static_cast<char>('a' + writer));
}

bool is_some_payload(const std::string& text) {
  int writer = 0, round = 0;
  char colon = 0, bar = 0;
  std::istringstream in(text);
  // Only the head is parsed; it tells which payload to build again, and the whole text must then
  // match that, which covers length and every letter.
  if (!(in >> writer >> colon >> round >> bar) || colon != ':' || bar != '|') return false;
  return text == payload(writer, round);
}

TEST(AtomicWrite, ConcurrentWritersInSeveralProcessesNeverMixContents) {
  TempDir dir;
  const fs::path target = dir / "mempool.json";
  // Puts a valid payload in place before the reader starts. The running writers are numbered 0 to
  // 7, so 9 is none of them.
  ASSERT_TRUE(write_file_atomic(target, payload(9, 0)).has_value());
  constexpr int kChildren = 3, kThreads = 2, kRounds = 25;

  auto run_writers = [&](int first_writer) {
    return all_in_threads(kThreads, [&](int t) {
      bool ok = true;
      // The write stands before `&& ok`, so a round still runs after an earlier one has failed.
      for (int i = 0; i < kRounds; ++i) ok = write_file_atomic(target, payload(first_writer + t, i)) && ok;
      return ok;
    });
  };

  // Within a process the writers also queue on a mutex; the processes meet
  // only at the file lock, so they are the ones that can collide.
  std::vector<pid_t> children;
  for (int p = 1; p <= kChildren; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit leaves the child at once, without running the rest of the test program or flushing
    // output buffers copied from the parent. Forking comes before the reader thread starts,
    // because a child gets only the thread that called fork.
    if (child == 0) ::_exit(run_writers(p * kThreads) ? 0 : 1);
    children.push_back(child);
  }

  std::atomic<bool> done = false;
  // Plain integers are enough: only the reader thread changes them, and they are read after it is
  // joined.
  int bad_reads = 0, reads = 0;
  std::thread reader([&] {
    while (!done) {
      // The reader takes no lock here. It relies on the rename, which shows either the whole old
      // file or the whole new one.
      auto text = read_file_utf8(target);
      ++reads;
      if (!text || !is_some_payload(*text)) ++bad_reads;
    }
  });
  bool parent_ok = run_writers(0);
  for (pid_t child : children) EXPECT_TRUE(child_succeeded(child));
  // Set only after the parent's writers and all children have ended, so reads go on for as long as
  // anything writes.
  done = true;
  reader.join();

  EXPECT_TRUE(parent_ok);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_TRUE(is_some_payload(slurp(target)));
}

// Content drained to the file as it is given (text and ranges of the last
// version, interleaved) must be the bytes and digest of the content given
// whole, wherever the drains fall; offsets go on across drains.
TEST(FilePieces, DrainsInStepsWriteAndHashWhatAWholeWriteDoes) {
  TempDir dir;
  const fs::path source_path = dir.path() / "old.json";
  const std::string old_text = "0123456789abcdefghijklmnopqrstuvwxyz";
  put(source_path, old_text);
  const int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  // (what, from the source?, text or [offset, length))
  struct Step {
    bool copied;
    std::string text;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool drain_after = false;
  };
  // The steps put drains at awkward places: between two ranges that adjoin in the source, after
  // mixed pieces, and with nothing new to write. The last two pieces are left for the final drain.
  const std::vector<Step> steps = {
      {false, "{\"a\": "}, {true, "", 0, 10, true}, {true, "", 10, 5}, {false, "--", 0, 0, true},
      {false, "", 0, 0, true}, {true, "", 30, 6}, {false, "}"},
  };
  std::string whole;
  // The expected bytes are put together without FilePieces, so an error there cannot hide in both
  // sides of the comparison.
  for (const Step& s : steps) whole += s.copied ? old_text.substr(s.offset, s.length) : s.text;

  const fs::path target = dir.path() / "new.json";
  FilePieces pieces;
  Sha256 hash;
  std::vector<std::uint64_t> offsets;
  // The callback writes the content to the descriptor it is given, and a drain that fails is
  // returned as its result.
  const auto written = write_file_atomic_with(target, [&](int fd) -> IoStatus {
    for (const Step& s : steps) {
      // The size before a step is the offset where its content will land. It must go on counting
      // after a drain: here 0, 6, 16, 21, 23, 23 and 29, with 30 as the total.
      offsets.push_back(pieces.size());
      if (s.copied) {
        pieces.copy(s.offset, s.length);
      } else {
        pieces.append(s.text);
      }
      if (s.drain_after) {
        if (auto ok = pieces.drain(fd, source, &hash); !ok) return ok;
        // Drained text is no longer held, even though size() still counts it.
        EXPECT_EQ(pieces.pending_text(), 0u);
      }
    }
    return pieces.drain(fd, source, &hash);
  });
  ::close(source);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(slurp(target), whole);
  EXPECT_EQ(hash.finish(), sha256(whole));
  EXPECT_EQ(pieces.size(), whole.size());
  EXPECT_EQ(pieces.copied_bytes() + pieces.built_bytes(), whole.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(offsets[i], at) << i;
    at += steps[i].copied ? steps[i].length : steps[i].text.size();
  }
}

TEST(ReadFileUtf8, AcceptsOnlyValidUtf8) {
  TempDir dir;
  struct Case {
    std::string bytes;
    bool valid;
  };
  // In the last case the literal is split in two, since a hex escape takes in every hex digit
  // after it and "abc" would become part of the byte.
  const std::vector<Case> cases = {
      {"", true},
      {"plain {\"a\":1}\n", true},
      {"Türkçe şğüİ ✓ \xf0\x9d\x84\x9e", true},
      {"\xff", false},
      {"ok\x80", false},              // continuation byte alone
      {"\xc0\xaf", false},            // overlong '/'
      {"\xe0\x80\xaf", false},        // overlong, three bytes
      {"\xed\xa0\x80", false},        // UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},    // past U+10FFFF
      {"abc\xe2\x9c", false},         // cut short at the end
      {"\xe2\x9c" "abc", false},      // cut short in the middle
  };
  // The reader for files that hold a secret gives the same result.
  const auto same_from_the_secret_reader = [](const std::filesystem::path& path) {
    const auto plain = read_file_utf8(path);
    const auto secret = read_secret_file_utf8(path);
    // Success, content and error must all agree, so a caller can change from one reader to the
    // other without handling new outcomes.
    EXPECT_EQ(secret.has_value(), plain.has_value()) << path;
    if (plain && secret) {
      EXPECT_EQ(*secret, *plain) << path;
    } else if (!plain && !secret) {
      EXPECT_EQ(secret.error(), plain.error()) << path;
    }
  };
  for (const auto& c : cases) {
    put(dir / "f", c.bytes);
    auto r = read_file_utf8(dir / "f");
    if (c.valid) {
      ASSERT_TRUE(r.has_value()) << c.bytes;
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r.has_value()) << c.bytes;
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
      EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");
    }
    same_from_the_secret_reader(dir / "f");
  }
  // Large enough that a reader working in parts must join them without loss.
  std::string big(300000, 'q');
  put(dir / "big", big);
  EXPECT_EQ(read_file_utf8(dir / "big").value(), big);
  same_from_the_secret_reader(dir / "big");

  auto missing = read_file_utf8(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  // A folder exists but is no file to read, so it has to give an error and not an empty text.
  EXPECT_FALSE(read_file_utf8(dir.path()).has_value());
  same_from_the_secret_reader(dir / "missing.json");
  same_from_the_secret_reader(dir.path());
}

TEST(StateFileLock, ReentrantOnItsThreadExclusiveForOthers) {
  TempDir dir;
  fs::create_directory(dir / "data");
  const fs::path target = dir / "data" / "chain.json";  // need not exist yet
  std::atomic<bool> other_has_it = false;
  // Declared outside the block so that it can be joined after the locks in the block are gone.
  std::thread other;
  {
    StateFileLock outer(target);
    // Another spelling of the same file is the same lock.
    StateFileLock inner(dir / "data" / ".." / "data" / "chain.json");
    // The same thread may take the lock again, so only a second thread can show that it excludes
    // others.
    other = std::thread([&] {
      StateFileLock lock(target);
      other_has_it = true;
    });
    // Gives the other thread time to reach the lock. If that thread is slow to start, the check
    // still holds, so a busy machine cannot make it fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(other_has_it);
    {
      // The hold of `inner` moves to `moved` and ends with this block. That must undo one of the
      // two holds only, as `outer` still has the lock.
      StateFileLock moved(std::move(inner));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_has_it) << "released while the outer lock was still held";
  }
  // Joined only here, after `outer` is released; a join inside the block would wait for ever.
  other.join();
  EXPECT_TRUE(other_has_it);

  const fs::path lock_file = dir / "data" / ".chain.json.lock";
  // The lock lives in a file of its own beside the target, which stays after the release, while
  // the target itself is never created by locking.
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_EQ(permissions_of(lock_file), 0600u);
  EXPECT_FALSE(fs::exists(target));
}

TEST(StateFileLock, MoveAssignmentReleasesTheLockItHeld) {
  TempDir dir;
  StateFileLock a(dir / "orphans.json");
  StateFileLock b(dir / "mempool.json");
  b = std::move(a);  // b let go of mempool.json and now holds orphans.json
  std::atomic<bool> got_mempool = false;
  // Needs another thread, because a second lock on this one would succeed even if mempool.json
  // were still held. If it were, the join would not return.
  std::thread([&] {
    StateFileLock lock(dir / "mempool.json");
    got_mempool = true;
  }).join();
  EXPECT_TRUE(got_mempool);
}

// Load, increment and save a counter file under the lock.
bool increment_many(const fs::path& counter, int times) {
  for (int i = 0; i < times; ++i) {
    // Held from the read to the write. Otherwise two writers could both read 5 and both save 6,
    // and one increment would be lost.
    StateFileLock lock(counter);
    auto text = read_file_utf8(counter);
    if (!text) return false;
    long value = std::stol(*text);
    if (!write_file_atomic(counter, std::to_string(value + 1))) return false;
  }
  return true;
}

TEST(StateFileLock, LoadChangeSaveCyclesInThreadsAndProcessesLoseNothing) {
  TempDir dir;
  const fs::path counter = dir / "counter.json";
  ASSERT_TRUE(write_file_atomic(counter, "0").has_value());
  constexpr int kThreads = 2, kRounds = 60;

  auto run = [&] { return all_in_threads(kThreads, [&](int) { return increment_many(counter, kRounds); }); };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // As a child of a process that has not yet started these threads, it runs its own two and
  // reports through the exit code.
  if (child == 0) ::_exit(run() ? 0 : 1);
  bool parent_ok = run();
  EXPECT_TRUE(child_succeeded(child));
  EXPECT_TRUE(parent_ok);
  // Two processes with 2 threads of 60 rounds each make 240; any lost update leaves a smaller
  // number.
  EXPECT_EQ(slurp(counter), std::to_string(2 * kThreads * kRounds));
}

TEST(MoveAsideCorrupt, KeepsEveryEarlierCopy) {
  TempDir dir;
  const fs::path chain = dir / "chain.json";
  put(chain, "garbage");
  // The new name carries the time in seconds, so the clock is read before and after the call to
  // bound it.
  std::uint64_t before = unix_now();
  auto moved = move_aside_corrupt(chain);
  std::uint64_t after = unix_now();
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_FALSE(fs::exists(chain));
  EXPECT_EQ(slurp(*moved), "garbage");
  EXPECT_EQ(moved->parent_path(), dir.path());
  const std::string name = moved->filename();
  ASSERT_TRUE(name.starts_with("chain.json.corrupt-")) << name;
  // "chain.json.corrupt-" is 19 characters long, and the time follows it.
  std::uint64_t stamp = std::stoull(name.substr(19));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // Names already taken get a numbered suffix; retried if the second ticks.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The plain name and its "-1" form are both taken for this second, so the next free name is
    // "-2" and neither older copy may be overwritten.
    std::uint64_t now = unix_now();
    const std::string base = "chain.json.corrupt-" + std::to_string(now);
    put(dir / base, "first");
    put(dir / (base + "-1"), "second");
    put(chain, "third");
    auto next = move_aside_corrupt(chain);
    ASSERT_TRUE(next.has_value());
    // If the second has changed, the call may have used a name that was still free, so the case is
    // set up again with the new time.
    if (unix_now() != now) continue;
    EXPECT_EQ(next->filename(), base + "-2");
    EXPECT_EQ(slurp(*next), "third");
    EXPECT_EQ(slurp(dir / base), "first");
    EXPECT_EQ(slurp(dir / (base + "-1")), "second");
    break;
  }

  // A damaged file behind a link is set aside beside itself; the link stays.
  fs::create_directory(dir / "disk");
  put(dir / "disk/mempool.json", "damaged");
  fs::create_symlink(dir / "disk/mempool.json", dir / "mempool.json");
  auto behind_link = move_aside_corrupt(dir / "mempool.json");
  ASSERT_TRUE(behind_link.has_value()) << behind_link.error().message;
  EXPECT_EQ(behind_link->parent_path(), dir / "disk");
  EXPECT_EQ(slurp(*behind_link), "damaged");
  // is_symlink looks at the link itself, which now leads nowhere; a later write through it can
  // create the file again.
  EXPECT_TRUE(fs::is_symlink(dir / "mempool.json"));
  EXPECT_FALSE(fs::exists(dir / "disk/mempool.json"));

  auto missing = move_aside_corrupt(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

}  // namespace
}  // namespace qeln
