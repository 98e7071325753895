/*
 * Keeps one replaceable hook for the process and passes reported panics to it. report_panic and
 * report_exception build a PanicInfo on the calling thread and hand it to report, which runs the
 * hook, or default_report when none is set. install_crash_log_hook wraps the hook it finds, so
 * installing it twice would log a panic twice.
 */
#include "runtime/panic_hook.h"

#include <pthread.h>

#include <fmt/core.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "runtime/log.h"

namespace qeln {
namespace {

void default_report(const PanicInfo& info) {
  // Output printed earlier comes out before the report when both streams share a terminal.
  std::fflush(stdout);
  if (info.place.empty()) {
    fmt::print(stderr, "thread '{}' panicked: {}\n", info.thread, info.message);
  } else {
    fmt::print(stderr, "thread '{}' panicked at {}:\n{}\n", info.thread, info.place, info.message);
  }
  std::fflush(stderr);
}

std::mutex g_hook_mutex;
PanicHook g_hook;  // empty: the default report

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

}  // namespace

std::string PanicInfo::description() const {
  if (place.empty()) return fmt::format("panicked in thread '{}': {}", thread, message);
  return fmt::format("panicked at {}:\n{}", place, message);
}

std::string panic_place(const std::source_location& where) {
  std::string_view file = where.file_name();
  // The compiler names the file as it was given: absolute, or relative to the
  // build folder behind a compiler cache. Either way from the source tree on.
#ifdef QELN_PANIC_SOURCE_ROOT
  constexpr std::string_view root = QELN_PANIC_SOURCE_ROOT "/";
  if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
  for (;;) {
    if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else {
      break;
    }
  }
  return fmt::format("{}:{}:{}", file, where.line(), where.column());
}

PanicHook take_panic_hook() {
  std::lock_guard lock(g_hook_mutex);
  PanicHook hook = std::move(g_hook);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly.
  g_hook = nullptr;
  if (!hook) hook = default_report;
  return hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void install_crash_log_hook(std::filesystem::path folder, std::string component) {
  // Taking and setting lock separately; a panic in between gets the default report only.
  PanicHook previous = take_panic_hook();
  const std::filesystem::path crash_log = std::move(folder) / "crash.log";
  set_panic_hook([crash_log, component = std::move(component), previous = std::move(previous)](const PanicInfo& info) {
    (void)append_rotating_log_line(crash_log, component, "panic captured: " + info.description());
    if (previous) previous(info);
  });
}

namespace {

void report(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // The copy is called after the lock is released, so a hook may itself take or set the hook
    // without deadlock. A replaced hook may still be running on another thread.
    hook = g_hook;
  }
  if (hook) {
    hook(info);
  } else {
    default_report(info);
  }
}

}  // namespace

void report_panic(std::string_view message) { report(PanicInfo{current_thread_name(), std::string(message), {}}); }

std::string exception_message(const std::exception_ptr& error) {
  try {
    // The pointer must not be null; report_exception checks this before calling.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic payload";
  }
}

void report_exception(const std::exception_ptr& error) {
  if (!error) return;
  std::string place;
  try {
    std::rethrow_exception(error);
  } catch (const BlockingJobPanic&) {
    return;
  } catch (const Panic& panic) {
    place = panic_place(panic.where());
  } catch (...) {
  }
  report(PanicInfo{current_thread_name(), exception_message(error), std::move(place)});
}

void set_current_thread_name(std::string_view name) {
  // A longer name would make the system call fail and leave the old name in place. The copy also
  // supplies the terminating null a view may lack.
  const std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace qeln
