/*
 * Runs a callable on a pthread with a chosen stack size. start_thread boxes name and body on the
 * heap, thread_entry takes the box over on the new thread, and the NativeThread handed back joins
 * that thread or, when dropped, detaches it.
 */
#include "runtime/thread.h"

#include <cstring>
#include <memory>
#include <utility>

#include "runtime/panic_hook.h"

namespace qeln {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  // Owns the box from here on, so it is freed once body returns; start_thread must not touch it
  // after a successful create.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(NativeThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far runs on unjoined; detached, it gives its resources back when it ends.
    if (started_) pthread_detach(handle_);
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (started_) pthread_detach(handle_);
}

void NativeThread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

Result<NativeThread> start_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return std::unexpected(io_error_from_errno(err).message);
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  auto* start = new Start{std::move(name), std::move(body)};
  NativeThread thread;
  if (err == 0) err = pthread_create(&thread.handle_, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // No thread took the box over, so it is still ours to free.
    delete start;
    return std::unexpected(io_error_from_errno(err).message);
  }
  thread.started_ = true;
  return thread;
}

}  // namespace qeln
