#pragma once
// The one rule for a state file kept in memory and written behind its
// changes (the orphan store, the peer scores): a change counts at once in
// memory, and one write on the runtime's blocking pool, a while later, takes
// every change made meanwhile.
//
// - A change schedules a write unless one is scheduled already (that one
//   takes it). The write is due `delay` after the change, so that a burst
//   costs one write; after a write the next also waits `time_share` times as
//   long as that write took and as long as its bytes take at
//   `bytes_per_second`, so a flood of changes cannot keep the disk busy
//   with one file.
// - Writes of one file never overlap: a change made while one runs is
//   written by the next.
// - Nothing is lost to an orderly end: the runtime's end runs a write still
//   waiting at once (AsyncRuntime::post_background_after), and an early
//   exit (exit_process_now: the parent watchdog, the update watcher,
//   SIGTERM or SIGINT) writes what every file holds back first. A kill -9
//   may lose the last interval.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qeln {

struct WriteBehindPace {
  std::chrono::steady_clock::duration delay{};  // from a change to its write
  unsigned time_share = 0;                      // 0: no wait for the last write's time
  double bytes_per_second = 0;                  // 0: no wait for the last write's bytes
};

class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  // Writes what the file's keeper holds and the file does not, under the
  // locks the file needs, reporting its own failure; returns the bytes
  // written (0: nothing needed writing), none when the write failed (what
  // it held stays unwritten until a later write succeeds).
  using Write = std::function<std::optional<std::uint64_t>()>;

  // A writer of its own for `file` (the name an exit gives it when it must
  // leave the file unwritten); kept in the process's list that an early
  // exit writes out while it lives.
  static std::shared_ptr<WriteBehind> create(std::filesystem::path file, WriteBehindPace pace, Write write);

  // A change was made: its write is scheduled on the current runtime (one
  // must run).
  void changed();
  // Writes now, on the calling thread (blocking), after a write running
  // elsewhere has ended.
  void flush();
  // A write is scheduled and has not started yet.
  bool scheduled() const;
  // Changes the file lacks: one told (changed) that no write begun after
  // it has ended, or the last write that wrote anything failed.
  bool holds_unwritten() const;
  const std::filesystem::path& file() const { return file_; }

  WriteBehind(std::filesystem::path file, WriteBehindPace pace, Write write);  // use create()

 private:
  void write_now();

  const std::filesystem::path file_;
  const WriteBehindPace pace_;
  const Write write_;
  mutable std::mutex mutex_;
  bool scheduled_ = false;
  std::uint64_t changes_ = 0;          // told so far
  std::uint64_t written_through_ = 0;  // taken by a write that ended well
  bool failed_ = false;
  bool wrote_ = false;
  std::chrono::steady_clock::time_point last_end_{};
  std::chrono::steady_clock::duration last_took_{};
  std::uint64_t last_bytes_ = 0;
  std::mutex writing_;  // one write at a time
};

// Writes now what every live WriteBehind holds back (blocking). The exit
// path runs it; it is registered there when the first writer is created.
void flush_writes_behind();

// The files of the live writers that hold changes unwritten (holds_unwritten),
// each once: what an exit names when its wait ends first.
std::vector<std::string> unwritten_writes_behind();

}  // namespace qeln
