#include "commands/command_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "ledger/json.h"
#include "runtime/panic_hook.h"

namespace qeln::desktop {
namespace {

// Enough for two bootstraps waiting on a start and a stop waiting out the
// node's grace beside the pollers' four jobs.
constexpr std::size_t kPoolThreads = 8;

boost::asio::thread_pool& pool() {
  // Never destroyed: a body may still be waiting for the node at exit.
  static auto* threads = new boost::asio::thread_pool(kPoolThreads);
  return *threads;
}

struct SharedSlot {
  std::mutex mutex;
  bool running = false;
  std::vector<CommandReply> waiters;
};

SharedSlot& slot(SharedJob job) {
  // Never destroyed either: a job still running at exit settles its waiters
  // after the program's statics are gone.
  static auto* const slots = new SharedSlot[3];
  return slots[static_cast<int>(job)];
}

void settle(const std::vector<CommandReply>& replies, const Result<std::string>& answer) {
  for (const CommandReply& reply : replies) {
    if (answer) {
      reply(true, *answer);
    } else {
      reject(reply, answer.error());
    }
  }
}

// The body's answer; a panic becomes the task's error text, reported twice.
Result<std::string> run_guarded(std::string_view label, const PoolBody& body) {
  set_current_thread_name("desktop-pool");
  try {
    return body();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    report_exception(error);
    const std::string text = fmt::format("{} task panicked: {}", label, exception_message(error));
    report_panic(text);
    return std::unexpected(text);
  }
}

}  // namespace

void reject(const CommandReply& reply, std::string_view text) { reply(false, json::to_json(std::string(text))); }

void run_on_pool(std::string_view label, PoolBody body, CommandReply reply) {
  boost::asio::post(pool(), [label = std::string(label), body = std::move(body), reply = std::move(reply)] {
    settle({reply}, run_guarded(label, body));
  });
}

void run_shared_on_pool(SharedJob job, std::string_view label, PoolBody body, CommandReply reply) {
  SharedSlot& shared = slot(job);
  {
    std::lock_guard lock(shared.mutex);
    shared.waiters.push_back(std::move(reply));
    if (shared.running) return;
    shared.running = true;
  }
  boost::asio::post(pool(), [&shared, label = std::string(label), body = std::move(body)] {
    const Result<std::string> answer = run_guarded(label, body);
    std::vector<CommandReply> waiters;
    {
      std::lock_guard lock(shared.mutex);
      waiters.swap(shared.waiters);
      shared.running = false;
    }
    settle(waiters, answer);
  });
}

}  // namespace qeln::desktop
