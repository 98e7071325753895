#include "runtime/exit.h"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "ledger/files.h"
#include "runtime/log.h"
#include "runtime/stop.h"

namespace qeln {
namespace {

using Clock = std::chrono::steady_clock;

struct ExitFlush {
  std::function<void()> flush;
  std::function<std::vector<std::string>()> unwritten;
};

std::mutex g_files_mutex;
std::vector<std::filesystem::path> g_files;
std::vector<ExitFlush> g_flushes;
// Set once the exit has taken its list of files: a file registered later
// would be written without the exit waiting for it.
bool g_files_taken = false;
std::atomic_flag g_exiting = ATOMIC_FLAG_INIT;

// The part of the whole exit (kExitWriteWait) the requests taken before it
// may use for their work, and the part at its end kept for the last flush
// and the locks once the replies under way have had their time.
constexpr auto kDrainWait = std::chrono::seconds(5);
constexpr auto kLastWritesReserve = std::chrono::seconds(1);

// The helper thread's progress, shared with the exiting thread, which may
// leave before the helper is done.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread::id helper;
};

void run_flushes(const std::vector<ExitFlush>& flushes) {
  for (const auto& f : flushes) {
    try {
      f.flush();
    } catch (...) {
      // What could not be written is named at the end; the exit goes on.
    }
  }
}

// What the exit leaves, once its wait has ended or its work is done.
ExitLeft what_is_left(const std::vector<ExitFlush>& flushes, const std::vector<std::filesystem::path>& files,
                      std::thread::id helper) {
  ExitLeft left;
  auto add = [&left](std::string file) {
    if (std::find(left.files.begin(), left.files.end(), file) == left.files.end()) left.files.push_back(std::move(file));
  };
  for (const auto& f : flushes) {
    try {
      for (std::string& file : f.unwritten()) add(std::move(file));
    } catch (...) {
      add("(unknown)");
    }
  }
  // A save of this process still under way (a lock another process holds
  // cuts nothing of ours).
  for (const auto& file : files) {
    try {
      const auto owner = state_file_lock_owner(file);
      if (owner && *owner != helper) add(file.filename().string());
    } catch (...) {
      add(file.filename().string());
    }
  }
  const TakenCounts taken = taken_requests();
  left.replies = taken.replying;
  left.requests = taken.working;
  return left;
}

}  // namespace

void register_state_file(const std::filesystem::path& path) {
  {
    std::lock_guard lock(g_files_mutex);
    if (!g_files_taken) {
      for (const auto& known : g_files) {
        if (known == path) return;
      }
      g_files.push_back(path);
      return;
    }
  }
  // The exit began before this file was known (a stop signal early in the
  // start): whoever registers it goes no further, so no save of it begins
  // that the exit would cut half-way.
  for (;;) pause();
}

void register_exit_flush(std::function<void()> flush, std::function<std::vector<std::string>()> unwritten) {
  std::lock_guard lock(g_files_mutex);
  g_flushes.push_back(ExitFlush{std::move(flush), std::move(unwritten)});
}

std::string exit_left_line(const ExitLeft& left) {
  std::string files;
  for (const std::string& file : left.files) {
    if (!files.empty()) files += ',';
    files += file;
  }
  return fmt::format("exit left unwritten | files={} replies={} requests={}", files.empty() ? "none" : files,
                     left.replies, left.requests);
}

int exit_code_after(int code, const ExitLeft& left) { return code == 0 && !left.files.empty() ? 1 : code; }

void exit_process_now(int code) {
  if (g_exiting.test_and_set()) {
    for (;;) pause();  // the first caller ends the process
  }
  const auto started = Clock::now();
  const auto end = started + kExitWriteWait;
  // Nothing new is taken from here on, and what was taken does its work
  // first: a request acknowledged after the flush below would be lost.
  stop_intake(started + kDrainWait);
  std::vector<std::filesystem::path> files;
  std::vector<ExitFlush> flushes;
  {
    std::lock_guard lock(g_files_mutex);
    g_files_taken = true;
    files = g_files;
    flushes = g_flushes;
  }
  // The flushes and the locks run on a helper thread, so that a writer
  // stuck for good (a lock another process holds) cannot keep the process
  // alive past the wait. Replies are written by the threads that serve
  // them meanwhile.
  auto progress = std::make_shared<Progress>();
  try {
    std::unique_lock lock(progress->mutex);
    std::thread helper([progress, files, flushes, end] {
      run_flushes(flushes);
      wait_for_taken_requests(end - kLastWritesReserve);
      // A reply that has not begun now is not written: the flush below
      // covers every reply sent, and what their ends changed (a peer
      // rewarded once it has read its reply).
      close_replies();
      run_flushes(flushes);
      std::vector<StateFileLock> held;
      for (const auto& file : files) held.emplace_back(file);
      {
        std::lock_guard guard(progress->mutex);
        progress->done = true;
      }
      progress->changed.notify_all();
      for (;;) pause();  // keep the locks until the process ends
    });
    progress->helper = helper.get_id();
    helper.detach();
    progress->changed.wait_until(lock, end, [&] { return progress->done; });
  } catch (...) {
    // No helper thread: leave without waiting.
  }
  const ExitLeft left = what_is_left(flushes, files, progress->helper);
  if (!left.empty()) {
    const std::string line = exit_left_line(left);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    log_to_file("node.log", "node", line);
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(exit_code_after(code, left));
}

}  // namespace qeln
