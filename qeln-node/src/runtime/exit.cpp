#include "runtime/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ledger/files.h"
#include "runtime/stop.h"

namespace qeln {
namespace {

std::mutex g_files_mutex;
std::vector<std::filesystem::path> g_files;
std::vector<std::function<void()>> g_flushes;
std::atomic_flag g_exiting = ATOMIC_FLAG_INIT;

// The part of the whole exit (kExitWriteWait) the requests taken before it
// may use.
constexpr auto kDrainWait = std::chrono::seconds(5);

struct Barrier {
  std::mutex mutex;
  std::condition_variable done;
  bool held = false;
};

}  // namespace

void register_state_file(const std::filesystem::path& path) {
  std::lock_guard lock(g_files_mutex);
  for (const auto& known : g_files) {
    if (known == path) return;
  }
  g_files.push_back(path);
}

void register_exit_flush(std::function<void()> flush) {
  std::lock_guard lock(g_files_mutex);
  g_flushes.push_back(std::move(flush));
}

void exit_process_now(int code) {
  if (g_exiting.test_and_set()) {
    for (;;) pause();  // the first caller ends the process
  }
  const auto started = std::chrono::steady_clock::now();
  // Nothing new is taken from here on, and what was taken ends first: a
  // request answered after the flush below would be acknowledged and lost.
  stop_intake(started + kDrainWait);
  std::vector<std::filesystem::path> files;
  std::vector<std::function<void()>> flushes;
  {
    std::lock_guard lock(g_files_mutex);
    files = g_files;
    flushes = g_flushes;
  }
  // The locks are taken on a helper thread so that a writer stuck for good
  // cannot keep the process alive past the wait.
  auto barrier = std::make_shared<Barrier>();
  try {
    std::thread([barrier, files = std::move(files), flushes = std::move(flushes)] {
      for (const auto& flush : flushes) {
        try {
          flush();
        } catch (...) {
          // What could not be written is lost; the exit goes on.
        }
      }
      std::vector<StateFileLock> held;
      for (const auto& file : files) held.emplace_back(file);
      {
        std::lock_guard lock(barrier->mutex);
        barrier->held = true;
      }
      barrier->done.notify_all();
      for (;;) pause();  // keep the locks until the process ends
    }).detach();
    std::unique_lock lock(barrier->mutex);
    barrier->done.wait_until(lock, started + kExitWriteWait, [&] { return barrier->held; });
  } catch (...) {
    // No helper thread: leave without waiting.
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qeln
