#pragma once
// Threads with a chosen stack size and name (std::thread can set neither).

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "ledger/error.h"

namespace qeln {

inline constexpr std::size_t kMainWorkerStackBytes = 64 * 1024 * 1024;

class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();  // a thread never joined is detached

  void join();
  bool joinable() const { return started_; }

 private:
  friend Result<NativeThread> start_thread(std::string name, std::size_t stack_bytes,
                                           std::function<void()> body);
  pthread_t handle_{};
  bool started_ = false;
};

// Starts body on a new thread named name (first 15 bytes) with the given
// stack size. body must not throw: catch at its top. Fails with the system's
// reason when the thread cannot be created.
Result<NativeThread> start_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace qeln
