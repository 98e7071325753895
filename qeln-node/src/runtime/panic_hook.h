#pragma once
// The process-wide panic hook. A panic (qeln::Panic, or any exception that
// reaches the top of a thread, task or blocking job) is reported once, on the
// thread where it surfaced, through the installed hook; the crash-log hook
// that both programs install appends "panic captured: {}" to crash.log and
// then calls the hook it replaced (by default a report on standard error).

#include <exception>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "ledger/panic.h"

namespace qeln {

struct PanicInfo {
  std::string thread;   // name of the thread it surfaced on ("<unnamed>" when none)
  std::string message;  // the panic's message
  // "{file}:{line}:{column}" where a Panic was raised (the file relative to
  // the source tree); empty for any other exception and for report_panic.
  std::string place;
  // "panicked at {place}:\n{message}"; without a place "panicked in thread
  // '{thread}': {message}".
  std::string description() const;
};

// "{file}:{line}:{column}", the file relative to the source tree.
std::string panic_place(const std::source_location& where);

using PanicHook = std::function<void(const PanicInfo&)>;

// Removes and returns the installed hook (the default report when none was
// installed); set_panic_hook installs one. Safe from any thread.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Replaces the installed hook with the crash-log hook: it appends "panic
// captured: {description}" to crash.log in `folder` (the current directory
// when empty) under `component` ("node", "desktop") with the rotating log
// writer, dropping any error, then calls the hook it replaced. The folder is
// fixed here, so nothing reads the environment when a panic comes.
void install_crash_log_hook(std::filesystem::path folder, std::string component);

// Runs the installed hook for a panic with this message on the calling thread.
void report_panic(std::string_view message);

// Reports an exception that ended a thread, task or job (a Panic with its
// place); a BlockingJobPanic is skipped because its job already reported it.
void report_exception(const std::exception_ptr& error);

// The message of an exception: what() of a std::exception, else a fixed text.
std::string exception_message(const std::exception_ptr& error);

// Rethrown to a coroutine that awaited a blocking job which panicked; the
// job's own panic has been reported already.
class BlockingJobPanic : public Panic {
 public:
  using Panic::Panic;
};

// Names the calling thread (at most 15 bytes are kept by the system).
void set_current_thread_name(std::string_view name);

}  // namespace qeln
