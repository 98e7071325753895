#include "runtime/console_output.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace qeln {
namespace {

struct Sink {
  int fd;
  std::atomic<bool> reader_gone{false};
};

Sink g_out{STDOUT_FILENO};
Sink g_err{STDERR_FILENO};

ssize_t write_or_drop(void* cookie, const char* data, std::size_t size) {
  Sink& sink = *static_cast<Sink*>(cookie);
  std::size_t done = 0;
  while (done < size && !sink.reader_gone.load(std::memory_order_relaxed)) {
    const ssize_t n = ::write(sink.fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EPIPE) {
      // Nobody reads this pipe any more, and nobody will.
      sink.reader_gone.store(true, std::memory_order_relaxed);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return static_cast<ssize_t>(done);  // the stream's error
    }
  }
  return static_cast<ssize_t>(size);
}

FILE* open_sink(Sink& sink, int buffering) {
  const cookie_io_functions_t io{nullptr, write_or_drop, nullptr, nullptr};
  FILE* stream = ::fopencookie(&sink, "w", io);
  if (stream != nullptr) std::setvbuf(stream, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return stream;
}

}  // namespace

void keep_console_past_its_reader() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // glibc's stdout and stderr are plain variables; the streams they held
  // stay open (C++'s cout and cerr keep writing there, and fail quietly).
  if (FILE* out = open_sink(g_out, _IOLBF)) stdout = out;
  if (FILE* err = open_sink(g_err, _IONBF)) stderr = err;
}

}  // namespace qeln
