/*
 * Supports fuzz targets with a scratch folder, files that can be reset between inputs, and a TCP
 * exchange in which client and server share the calling thread. For a socket reader, exchange_with
 * builds one task and hands it to LoopbackRunner::run; the task calls connect_pair, then runs the
 * writing client, the reading client and the server side together. Expected network errors come
 * back as values, while an exception escaping a task traps in run.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qeln::fuzz {
namespace {

using asio::ip::tcp;
// Errors arrive in the result tuple instead of being thrown, so a reset connection does not leave
// the coroutine as an exception and trap in run().
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::filesystem::path make_scratch_dir() {
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  // A folder that exists but cannot be written also falls back to the temp directory.
  if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
    base = std::filesystem::temp_directory_path();
  }
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real name
  // afterwards.
  std::string pattern = (base / "qeln-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("qeln fuzz: mkdtemp");
    std::abort();
  }
  ::setenv("QELN_LOG_DIR", pattern.c_str(), 1);
  return pattern;
}

std::filesystem::path* g_scratch = nullptr;

void remove_scratch_dir() {
  std::error_code ec;
  if (g_scratch != nullptr) std::filesystem::remove_all(*g_scratch, ec);
}

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path made = make_scratch_dir();
    // The exit handler is registered before the static `dir` finishes initializing, so it runs
    // after `dir` is destroyed. It therefore needs this separate heap copy, which is never
    // deleted.
    g_scratch = new std::filesystem::path(made);
    std::atexit(remove_scratch_dir);
    return made;
  }();
  return dir;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

KeptFile::KeptFile(std::filesystem::path path, std::optional<std::string> content)
    : path_(std::move(path)), content_(std::move(content)) {
  std::error_code ec;
  // Removing first makes restore() write a fresh file even when the same content was already
  // there.
  std::filesystem::remove(path_, ec);
  restore();
}

void KeptFile::restore() {
  std::error_code ec;
  if (!content_) {
    std::filesystem::remove(path_, ec);
    return;
  }
  const auto size = std::filesystem::file_size(path_, ec);
  // The size is compared first to avoid reading a file that must differ. A missing file sets ec
  // and falls through to the write; rename then overwrites ec, so that earlier error does not
  // trap.
  if (!ec && size == content_->size() && file_bytes(path_) == *content_) return;
  // Through a sibling and a rename, so whoever keeps a file's identity
  // (the verified-chain cache) sees a new file.
  std::filesystem::path sibling = path_;
  sibling += ".restore";
  put_file_bytes(sibling, *content_);
  std::filesystem::rename(sibling, path_, ec);
  if (ec) fail();
}

void write_seeds_if_asked(const NamedSeeds& seeds) {
  const char* dir = std::getenv("QELN_FUZZ_WRITE_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) put_file_bytes(std::filesystem::path(dir) / name, bytes);
  std::fprintf(stderr, "%zu seeds written to %s\n", seeds.size(), dir);
  // Leaves before any fuzzing; exit() still runs the handler that removes the scratch folder.
  std::exit(0);
}

// Port 0 lets the system pick a free port, so several fuzzing processes can run side by side; the
// chosen port is read back for clients.
LoopbackRunner::LoopbackRunner()
    : runtime_(1, 2), acceptor_(runtime_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  endpoint_ = acceptor_.local_endpoint();
}

std::string LoopbackRunner::address_text() const { return "127.0.0.1:" + std::to_string(endpoint_.port()); }

void LoopbackRunner::run(asio::awaitable<void> task) {
  asio::io_context& io = runtime_.io();
  // An io_context stays stopped after run() returns; without the restart, the next input's run()
  // would return at once.
  io.restart();
  // Keeps io.run() from returning while the task waits on work outside the io_context; the
  // completion handler releases it.
  auto guard = asio::make_work_guard(io);
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
    guard.reset();
  });
  io.run();
  // Saves behind a reply (peer scores) end with their input: none may
  // still run when the process exits and its statics go.
  runtime_.wait_for_background_jobs();
  if (!done || error) fail();
}

asio::awaitable<tcp::socket> connect_pair(LoopbackRunner& runner, tcp::socket& client) {
  auto executor = co_await asio::this_coro::executor;
  // Both operations start before either is awaited, since one thread drives the two ends.
  auto group = asio::experimental::make_parallel_group(client.async_connect(runner.endpoint(), asio::deferred),
                                                       runner.acceptor().async_accept(asio::deferred));
  auto [order, connect_ec, accept_ec, server] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (connect_ec || accept_ec) fail();
  (void)executor;
  co_return std::move(server);
}

asio::awaitable<void> client_write_then_close(tcp::socket& socket, std::string_view input) {
  // The server may answer and close before it read everything: a failed
  // write is then no fault.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(input.data(), input.size()), tuple_awaitable);
  boost::system::error_code ignored;
  // Closes just the sending half: the server sees end of input, and its reply can still be read.
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> client_read_to_end(tcp::socket& socket, Exchange& out) {
  std::array<char, 16384> chunk{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple_awaitable);
    out.received.append(chunk.data(), n);
    // An orderly close sets clean_end. Another error also ends the loop, keeping the bytes
    // received so far and leaving the verdict to the caller.
    if (ec == asio::error::eof) {
      out.clean_end = true;
      co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace qeln::fuzz
