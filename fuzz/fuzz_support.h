#pragma once
// What the fuzz targets share: a scratch folder for the files a reader
// needs, files put back as they were after an input changed them, and one
// runtime driven from the fuzzing thread for the readers that sit behind a
// socket (each input gets a fresh loopback connection).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/async.h"

namespace qeln::fuzz {

// Any input that breaks a rule of the reader under test.
[[noreturn]] inline void fail() { __builtin_trap(); }
inline void require(bool condition) {
  if (!condition) fail();
}

// One folder per process, in /dev/shm when it exists (the state files are
// written with fsync), removed at exit. QELN_LOG_DIR points into it, so
// node.log lines never reach the working directory.
const std::filesystem::path& scratch_dir();

std::string file_bytes(const std::filesystem::path& path);  // "" when unreadable
void put_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// A file the code under test may change; restore() puts the recorded
// content back (a new inode, as the node's writers make) when it changed,
// or removes the file when it was recorded as missing.
class KeptFile {
 public:
  KeptFile(std::filesystem::path path, std::optional<std::string> content);
  void restore();
  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  std::optional<std::string> content_;
};

// Seeds that hold signatures or proof of work come from the target itself:
// when QELN_FUZZ_WRITE_SEEDS names a folder, they are written there (name,
// bytes) and the process ends.
using NamedSeeds = std::vector<std::pair<std::string, std::string>>;
void write_seeds_if_asked(const NamedSeeds& seeds);

// The node's runtime (one io thread, which is the fuzzing thread, and a
// small blocking pool) with a listener on 127.0.0.1.
class LoopbackRunner {
 public:
  LoopbackRunner();
  asio::io_context& io() { return runtime_.io(); }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  std::string address_text() const;  // "127.0.0.1:<port>"

  // Runs the task to its end on this thread, then waits for the blocking
  // jobs it left behind; an exception escaping it fails.
  void run(asio::awaitable<void> task);

 private:
  AsyncRuntime runtime_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
};

// What a client saw of one connection.
struct Exchange {
  std::string received;
  bool clean_end = false;  // the server closed; no reset or other error
};

// Connects to the runner's listener, hands the accepted socket to `serve`,
// and meanwhile writes `input`, half-closes and reads until the end.
template <class Serve>
Exchange exchange_with(LoopbackRunner& runner, std::string_view input, Serve serve);

asio::awaitable<void> client_write_then_close(asio::ip::tcp::socket& socket, std::string_view input);
asio::awaitable<void> client_read_to_end(asio::ip::tcp::socket& socket, Exchange& out);
asio::awaitable<asio::ip::tcp::socket> connect_pair(LoopbackRunner& runner, asio::ip::tcp::socket& client);

}  // namespace qeln::fuzz

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace qeln::fuzz {

template <class Serve>
Exchange exchange_with(LoopbackRunner& runner, std::string_view input, Serve serve) {
  Exchange out;
  auto task = [](LoopbackRunner* r, std::string_view bytes, Serve* srv, Exchange* result) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket client(executor);
    asio::ip::tcp::socket server = co_await connect_pair(*r, client);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, client_write_then_close(client, bytes), asio::deferred),
        asio::co_spawn(executor, client_read_to_end(client, *result), asio::deferred),
        asio::co_spawn(executor, (*srv)(std::move(server)), asio::deferred));
    auto [order, e1, e2, e3] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (e1 || e2 || e3) fail();
  };
  runner.run(task(&runner, input, &serve, &out));
  return out;
}

}  // namespace qeln::fuzz
