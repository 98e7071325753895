#pragma once
// The node child's standard output and error, kept within the logs' bound.
// The child writes into two pipes; the desktop reads them and writes what
// comes to the child's own files (node-stdout.log, node-stderr.log) with
// the log writer's rotation (runtime/log.h: rotated before a write would
// take a file past 1 MiB, five kept), at line boundaries. So a child that
// prints without end cannot fill the disk, and every file stays readable.
//
// Never blocks the child: one thread only reads the pipes (kept large) into
// memory, another writes to the files; should the disk fall so far behind
// that kMaxQueuedBytes wait, what comes on is left out and counted, and the
// count is written in its place once the writer catches up ("[{unix
// seconds}] [desktop] node output left out: {} bytes (the disk fell
// behind)"). Output that a write failed to store (a full disk) is counted
// too and said before the next output the file takes ("node output left
// out: {} bytes (the file could not be written: {reason})"). Both threads
// end once the child and whatever holds its pipes have ended and
// everything read has been written.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "ledger/descriptor.h"
#include "ledger/error.h"

namespace qeln::desktop {

// What the reader may hold for the writer at most.
inline constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

class ChildOutput {
 public:
  // The two pipes, for output to `out_path` and `err_path`. Errors: the
  // system's reason ("pipe2: ...").
  static Result<ChildOutput> open(std::filesystem::path out_path, std::filesystem::path err_path);

  // The write ends, for the child's standard output and error (SpawnSpec).
  int child_stdout() const;
  int child_stderr() const;

  // Once the child is spawned (or its spawn failed): our copies of the
  // write ends closed, and the threads started.
  void start();

  // Waits up to `wait` until the pipes have ended and all they carried is
  // in the files; true then.
  bool drained(std::chrono::milliseconds wait) const;

  struct State;

 private:
  explicit ChildOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qeln::desktop
