// The reply write at the pace its peer takes it: the pace alone, then real
// loopback readers that take a frame slowly through a small receive window.

#include "p2p/paced_write.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/frame.h"
#include "p2p/settings.h"
#include "fake_peer.h"

namespace qeln::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

// An allowance of 2 s at 1,000 bytes a second, the pace's deadline after
// each step of what the peer took.
TEST(ReplyPaceTest, ThePeersTakingMovesTheDeadlineAndAReaderMayStallAStepLonger) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  struct Step {
    milliseconds at;        // when, from the start
    std::uint64_t total;    // taken in all by then
    milliseconds due;       // the deadline after it, from the start
    bool reading;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing taken: the allowance", {{milliseconds(0), 0, milliseconds(2000), false}}},
      {"its buffers filled and then nothing: an allowance after the fill, however large the fill",
       {{milliseconds(10), 16'000, milliseconds(2010), false}, {milliseconds(60), 80'000, milliseconds(2060), false}}},
      {"more after a quiet spell: it reads, and may stall another step's worth, an allowance at most",
       {{milliseconds(10), 20'000, milliseconds(2010), false},
        {milliseconds(1500), 21'000, milliseconds(5500), true},
        {milliseconds(1600), 22'000, milliseconds(5600), true}}},
      {"a byte now and then: the average ends it",
       {{milliseconds(10), 100, milliseconds(2010), false},
        {milliseconds(1900), 101, milliseconds(2101), true},
        {milliseconds(2100), 102, milliseconds(2102), true}}},
  };
  for (const Case& c : cases) {
    ReplyPace pace(t0, milliseconds(2000), 1000);
    for (const Step& step : c.steps) {
      pace.taken(step.total, t0 + step.at);
      EXPECT_EQ(pace.deadline(), t0 + step.due) << c.name << " at " << step.at.count();
      EXPECT_EQ(pace.reading(), step.reading) << c.name << " at " << step.at.count();
    }
  }
  ReplyPace ended(t0, milliseconds(2000), 1000, t0 + milliseconds(500));
  EXPECT_EQ(ended.deadline(), t0 + milliseconds(500));
}

// A peer on loopback with a receive buffer of `receive_buffer` bytes, taking
// what the node sends `chunk` bytes at a time at `rate` bytes a second, and
// at full speed once told the write has ended.
struct PacedReader {
  int receive_buffer = 4096;
  std::size_t chunk = 1024;
  double rate = 8000;
  std::atomic<bool> hurry{false};
  PacedReader() = default;
  PacedReader(PacedReader&& other) noexcept
      : receive_buffer(other.receive_buffer), chunk(other.chunk), rate(other.rate) {}
  std::size_t received = 0;
  std::string tail;  // the last bytes

  void run(std::uint16_t port, std::size_t expected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto began = std::chrono::steady_clock::now();
    std::vector<char> buf(chunk);
    while (received < expected) {
      const ssize_t n = ::recv(fd, buf.data(), hurry ? buf.size() : chunk, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      tail.append(buf.data(), static_cast<std::size_t>(n));
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      const auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(received) / rate));
      while (!hurry && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(milliseconds(10));
    }
    ::close(fd);
  }
};

// Writes one frame of `size` bytes to `reader` as the node writes a reply
// (a send buffer of 128 KiB), under a write time-out of `allowance`.
NetStatus write_to(PacedReader& reader, std::size_t size, std::uint64_t allowance_ms) {
  testing::ScopedP2PLimits limits({4194304, 8000, allowance_ms, 300, -3});
  std::string payload(size, 'x');
  payload.back() = 'z';
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread peer([&] { reader.run(port, size + kFrameHeaderBytes); });
  std::optional<NetStatus> written;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::socket_base::send_buffer_size(128 * 1024));
        written = co_await write_frame(socket, payload);
        // What the socket still holds goes on at the reader's full speed.
        reader.hurry = true;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
      },
      asio::detached);
  io.run();
  peer.join();
  return *written;
}

// Steady readers whose socket turns writable only once much of the send
// buffer has drained, many seconds apart at these rates (the write's wait
// would stall past its allowance just after the first fill): what counts is
// what the peer takes.
void expect_whole_reply(PacedReader reader, std::size_t size, std::uint64_t allowance_ms) {
  const NetStatus written = write_to(reader, size, allowance_ms);
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(reader.received, size + kFrameHeaderBytes);
  EXPECT_TRUE(reader.tail.ends_with("xz"));
}

// A step of its window every ~0.4 s, against a stall allowance of 1 s.
// (The socket frees its buffer in whole segments of up to 64 KiB on
// loopback: the last bytes go in once one of them has been taken.)
TEST(PacedWriteTest, AReaderTakingItsReplyAtSixteenKilobytesASecondGetsItWhole) {
  PacedReader reader;
  reader.receive_buffer = 4096;
  reader.chunk = 1024;
  reader.rate = 16000;
  expect_whole_reply(std::move(reader), 285'000, 1000);
}

// A larger window freed in steps ~4 s apart, against an allowance of 3 s:
// once it has shown it reads, a step's worth more.
TEST(PacedWriteTest, AReaderFreeingItsWindowInStepsLongerThanTheAllowanceGetsItWhole) {
  PacedReader reader;
  reader.receive_buffer = 16384;
  reader.chunk = 4096;
  reader.rate = 6000;
  expect_whole_reply(std::move(reader), 320'000, 3000);
}

}  // namespace
}  // namespace qeln::p2p
