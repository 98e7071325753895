/*
 * Puts changes on disk later and in the background, so that a burst of them costs one write.
 * changed() counts a change and schedules a write unless one is already due; write_now, which
 * flush also uses, calls the owner's function and records how far it got. create lists its writers
 * weakly, so the exit can flush those still alive and name the files left unwritten.
 */
#include "runtime/write_behind.h"

#include <algorithm>
#include <vector>

#include "runtime/async.h"
#include "runtime/exit.h"

namespace qeln {
namespace {

using Clock = std::chrono::steady_clock;

// The live writers, for the exit's flush.
std::mutex g_writers_mutex;
std::vector<std::weak_ptr<WriteBehind>>& writers() {
  // Never destroyed: an exit may walk it while statics go.
  static auto* list = new std::vector<std::weak_ptr<WriteBehind>>();
  return *list;
}

// Strong references are gathered under the lock and used after it is released: slow writes then do
// not block create, and no writer dies during its flush.
std::vector<std::shared_ptr<WriteBehind>> live_writers() {
  std::vector<std::shared_ptr<WriteBehind>> live;
  const std::lock_guard lock(g_writers_mutex);
  for (const auto& w : writers()) {
    if (auto writer = w.lock()) live.push_back(std::move(writer));
  }
  return live;
}

}  // namespace

WriteBehind::WriteBehind(std::filesystem::path file, WriteBehindPace pace, Write write)
    : file_(std::move(file)), pace_(pace), write_(std::move(write)) {}

std::shared_ptr<WriteBehind> WriteBehind::create(std::filesystem::path file, WriteBehindPace pace, Write write) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { register_exit_flush(flush_writes_behind, unwritten_writes_behind); });
  auto writer = std::make_shared<WriteBehind>(std::move(file), pace, std::move(write));
  const std::lock_guard lock(g_writers_mutex);
  // Dead entries are dropped at each creation, which keeps the list from growing with writers long
  // gone.
  std::erase_if(writers(), [](const auto& w) { return w.expired(); });
  writers().push_back(writer);
  return writer;
}

void WriteBehind::changed() {
  Clock::duration delay{};
  {
    const std::lock_guard lock(mutex_);
    ++changes_;
    if (scheduled_) return;  // that write takes this change too
    scheduled_ = true;
    const Clock::time_point now = Clock::now();
    Clock::time_point due = now + pace_.delay;
    // The latest time wins. With a delay of 1 s, a time share of 10 and 10 MB/s, a last write of
    // 0.5 s and 20 MB puts the next one at least 5 s after its end by duration and 2 s by size.
    if (wrote_) {
      due = std::max(due, last_end_ + last_took_ * pace_.time_share);
      if (pace_.bytes_per_second > 0) {
        const auto by_size = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(last_bytes_) / pace_.bytes_per_second));
        due = std::max(due, last_end_ + by_size);
      }
    }
    delay = due - now;
  }
  current_runtime().post_background_after(delay, [self = shared_from_this()] {
    {
      // From here on a change schedules the next write: this one may have
      // read the state before it.
      const std::lock_guard lock(self->mutex_);
      self->scheduled_ = false;
    }
    self->write_now();
  });
}

void WriteBehind::flush() { write_now(); }

bool WriteBehind::scheduled() const {
  const std::lock_guard lock(mutex_);
  return scheduled_;
}

bool WriteBehind::holds_unwritten() const {
  const std::lock_guard lock(mutex_);
  return written_through_ < changes_ || failed_;
}

void WriteBehind::write_now() {
  // Held through the whole write, so a flush waits for a running background write. mutex_ is not
  // held while write_ runs, so changed() need not wait for the disk.
  const std::lock_guard one_at_a_time(writing_);
  std::uint64_t through = 0;
  {
    // The write reads the keeper after this: it takes these changes.
    const std::lock_guard lock(mutex_);
    // If this reads 7 and an eighth change comes during the write, written_through_ becomes 7 and
    // holds_unwritten stays true.
    through = changes_;
  }
  const Clock::time_point start = Clock::now();
  const std::optional<std::uint64_t> bytes = write_();
  const Clock::time_point end = Clock::now();
  const std::lock_guard lock(mutex_);
  if (!bytes) {
    // Stays set until a later write reports more than zero bytes.
    failed_ = true;
    return;
  }
  written_through_ = std::max(written_through_, through);
  // Nothing needed writing: a failure before is still unwritten.
  if (*bytes == 0) return;
  failed_ = false;
  wrote_ = true;
  last_end_ = end;
  last_took_ = end - start;
  last_bytes_ = *bytes;
}

void flush_writes_behind() {
  for (const auto& writer : live_writers()) writer->flush();
}

std::vector<std::string> unwritten_writes_behind() {
  std::vector<std::string> files;
  for (const auto& writer : live_writers()) {
    if (!writer->holds_unwritten()) continue;
    std::string file = writer->file().string();
    // Several writers may share a file; it is named once.
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace qeln
