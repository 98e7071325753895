#include "node/child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "ledger/clock.h"
#include "logs/worker_thread.h"
#include "runtime/log.h"

namespace qeln::desktop {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// A pipe this large takes a burst while the reader is between reads.
constexpr int kPipeBytes = 1024 * 1024;
// A line longer than this is written in pieces.
constexpr std::size_t kLongestLine = 64 * 1024;

struct Chunk {
  int stream = 0;  // 0: stdout, 1: stderr
  std::string bytes;
};

}  // namespace

struct ChildOutput::State {
  std::filesystem::path paths[2];
  Descriptor read_ends[2];
  Descriptor write_ends[2];

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  std::uint64_t left_out[2] = {0, 0};
  bool read_all = false;
  bool written_all = false;
};

namespace {

// Reads both pipes until both have ended, into the queue.
void read_pipes(const std::shared_ptr<ChildOutput::State>& state) {
  bool open[2] = {true, true};
  std::string buffer(kReadBytes, '\0');
  while (open[0] || open[1]) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      if (!open[s]) continue;
      fds[count] = pollfd{state->read_ends[s].get(), POLLIN, 0};
      which[count++] = s;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int s = which[k];
      const ssize_t n = ::read(fds[k].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open[s] = false;
        continue;
      }
      {
        const std::lock_guard lock(state->mutex);
        if (state->queued + static_cast<std::size_t>(n) > kMaxQueuedBytes) {
          state->left_out[s] += static_cast<std::uint64_t>(n);
        } else {
          state->queue.push_back(Chunk{s, buffer.substr(0, static_cast<std::size_t>(n))});
          state->queued += static_cast<std::size_t>(n);
        }
      }
      state->changed.notify_all();
    }
  }
  for (Descriptor& end : state->read_ends) end.reset();
  {
    const std::lock_guard lock(state->mutex);
    state->read_all = true;
  }
  state->changed.notify_all();
}

// Writes the queue to the files, whole lines at a time: a line begun is
// kept until its end comes (or it has grown past kLongestLine, or the pipe
// has ended).
void write_files(const std::shared_ptr<ChildOutput::State>& state) {
  std::string pending[2];
  // Output that a failed write left out (a full disk), and why: said in
  // the file before the next output that can be written there.
  std::uint64_t failed_bytes[2] = {0, 0};
  std::string failure[2];
  const auto note_failure = [&](int s) {
    if (failed_bytes[s] == 0) return true;
    const std::string note = format_log_line(
        unix_now(), "desktop",
        fmt::format("node output left out: {} bytes (the file could not be written: {})", failed_bytes[s],
                    failure[s]));
    if (!append_rotating_log_bytes(state->paths[s], note)) return false;
    failed_bytes[s] = 0;
    return true;
  };
  const auto write = [&](int s, std::string_view bytes) {
    if (bytes.empty()) return;
    if (!note_failure(s)) {
      failed_bytes[s] += bytes.size();
      return;
    }
    if (auto written = append_rotating_log_bytes(state->paths[s], bytes); !written) {
      failed_bytes[s] += bytes.size();
      failure[s] = written.error().message;
    }
  };
  for (;;) {
    std::deque<Chunk> taken;
    std::uint64_t left_out[2] = {0, 0};
    bool ended = false;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] {
        return !state->queue.empty() || state->read_all || state->left_out[0] != 0 || state->left_out[1] != 0;
      });
      taken.swap(state->queue);
      state->queued = 0;
      for (int s = 0; s < 2; ++s) left_out[s] = std::exchange(state->left_out[s], 0);
      ended = state->read_all && taken.empty();
    }
    for (Chunk& chunk : taken) pending[chunk.stream] += chunk.bytes;
    for (int s = 0; s < 2; ++s) {
      std::string& bytes = pending[s];
      // Pieces of whole lines, each at most kLongestLine (a longer line in
      // pieces of that size), so a file is rotated before any piece would
      // take it past the bound.
      std::size_t from = 0;
      for (;;) {
        const std::size_t left = bytes.size() - from;
        if (left == 0) break;
        const std::string_view window = std::string_view(bytes).substr(from, kLongestLine);
        const std::size_t end = window.rfind('\n');
        std::size_t take = end == std::string_view::npos ? 0 : end + 1;
        if (take == 0 && (left >= kLongestLine || ended)) take = window.size();
        if (take == 0) break;  // a line begun: its end is still to come
        write(s, window.substr(0, take));
        from += take;
      }
      bytes.erase(0, from);
      if (left_out[s] != 0) {
        // The line begun ends here: what followed it is lost.
        if (!bytes.empty()) write(s, std::exchange(bytes, std::string()) + "\n");
        write(s, format_log_line(unix_now(), "desktop",
                                 fmt::format("node output left out: {} bytes (the disk fell behind)", left_out[s])));
      }
    }
    if (ended) {
      for (int s = 0; s < 2; ++s) (void)note_failure(s);  // the last chance to say so
      break;
    }
  }
  {
    const std::lock_guard lock(state->mutex);
    state->written_all = true;
  }
  state->changed.notify_all();
}

}  // namespace

Result<ChildOutput> ChildOutput::open(std::filesystem::path out_path, std::filesystem::path err_path) {
  auto state = std::make_shared<State>();
  state->paths[0] = std::move(out_path);
  state->paths[1] = std::move(err_path);
  for (int s = 0; s < 2; ++s) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe2: " + std::string(std::strerror(errno)));
    state->read_ends[s] = Descriptor(fds[0]);
    state->write_ends[s] = Descriptor(fds[1]);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);  // the system's limit may be lower: keep its size then
  }
  return ChildOutput(std::move(state));
}

int ChildOutput::child_stdout() const { return state_->write_ends[0].get(); }
int ChildOutput::child_stderr() const { return state_->write_ends[1].get(); }

void ChildOutput::start() {
  // The child holds the only write ends now: the pipes end with it.
  for (Descriptor& end : state_->write_ends) end.reset();
  spawn_worker_thread([state = state_] { read_pipes(state); });
  spawn_worker_thread([state = state_] { write_files(state); });
}

bool ChildOutput::drained(std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, wait, [&] { return state_->written_all; });
}

}  // namespace qeln::desktop
