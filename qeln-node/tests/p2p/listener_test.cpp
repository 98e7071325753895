// The listener beside the peers behind one shared address (a Tor hidden
// service forwards every onion peer from 127.0.0.1), and the way it ends a
// connection it has answered.

#include "p2p/listener.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <chrono>
#include <thread>
#include <vector>

#include "ledger/chain.h"
#include "p2p/bootstrap.h"
#include "p2p/connections.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "runtime/async.h"
#include "serving_node.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::make_block;
using qeln::testing::make_chain;
using qeln::testing::put_file_bytes;
using qeln::testing::ScratchDir;
using qeln::testing::test_wallet;
using qeln::testing::TestWallet;
using testing::exchange;
using testing::exchange_bytes;
using testing::FakePeer;
using testing::frame_of;
using testing::ScopedP2PLimits;
using testing::ServingNode;
using tcp = boost::asio::ip::tcp;

constexpr std::uint32_t kMagic = kDefaultNetworkMagic;

constexpr auto msg = [](auto body) { return testing::wire_text(std::move(body)); };

const std::string kPing = msg(PingMessage{kMagic, 7});
const std::string kPong = msg(PongMessage{kMagic, 7});

struct Console {
  std::string out;
  std::string err;
};

template <class F>
Console console_of(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  return Console{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- the end of an answered connection

// Sends `bytes` in one go, waits until the reply has had time to be written
// (and the connection closed), then reads to the end: what came, and how
// the stream ended (0: the end of the stream; else the errno).
struct Ending {
  std::string received;
  int error = -1;
};

Ending send_then_read_to_the_end(std::uint16_t port, std::string_view bytes) {
  Ending out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    out.error = n == 0 ? 0 : errno;
    break;
  }
  ::close(fd);
  return out;
}

// One exchange per connection: a peer that sent two frames (or one and some
// bytes more) gets its reply, whole, and then the end of the stream, never
// a reset, however large the reply.
TEST(ListenerCloseTest, APeerThatSentMoreThanOneFrameGetsTheWholeReplyAndTheEndOfTheStream) {
  ScratchDir dir;
  const Chain chain = make_chain(2100, test_wallet("m"));
  ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
  ServingNode node(dir.path());
  const std::string headers_request = msg(GetHeadersMessage{kMagic, 0, {}, 2048});
  const std::string headers = msg(headers_reply(chain, GetHeadersMessage{kMagic, 0, {}, 2048}));
  ASSERT_GT(headers.size(), 300'000u);  // more than the sockets hold on their way
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"two pings", frame_of(kPing) + frame_of(kPing), kPong},
      {"a ping and stray bytes", frame_of(kPing) + "xyz", kPong},
      {"two header requests", frame_of(headers_request) + frame_of(headers_request), headers},
  };
  for (const Case& c : cases) {
    const Ending ending = send_then_read_to_the_end(node.port(), c.sent);
    EXPECT_EQ(ending.error, 0) << c.name << ": " << std::strerror(ending.error);
    EXPECT_EQ(ending.received.size(), c.reply.size() + 8) << c.name;
    EXPECT_TRUE(ending.received.size() >= 8 && ending.received.substr(8) == c.reply) << c.name;
  }
}

}  // namespace
}  // namespace qeln::p2p
