// The socket calls made at once, on a connected pair of sockets: what each
// moves or finds, and how a full socket, a peer gone and a bad descriptor
// answer.

#include "p2p/socket_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/descriptor.h"

namespace qeln::p2p {
namespace {

// A connected pair of Unix stream sockets, each end held by its own Descriptor so that a test can
// close one end alone with reset().
struct SocketPair {
  Descriptor near;
  Descriptor far;
  SocketPair() {
    // EXPECT does not stop the constructor, so after a failed socketpair both ends hold -1 and the
    // later calls fail instead of using a stray number.
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near.reset(fds[0]);
    far.reset(fds[1]);
  }
  // All that waits on the far end.
  std::string received() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const SocketMove n = receive_now(far.get(), buffer);
      // An error (nothing waiting now) or a zero (the near end closed) ends the loop, so an open
      // near end cannot hang the test.
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  }
};

std::span<const char> bytes_of(std::string_view text) { return {text.data(), text.size()}; }

TEST(SocketCalls, SendsHeadAndBodyInOrderAsOneMove) {
  const struct {
    std::string_view head;
    std::string_view body;
  } cases[] = {{"head:", "body"}, {"", "body alone"}, {"head alone", ""}};
  for (const auto& c : cases) {
    SocketPair pair;
    const SocketMove sent = send_now(pair.near.get(), bytes_of(c.head), bytes_of(c.body));
    ASSERT_TRUE(sent) << c.head;
    // The count covers both parts: "head:" and "body" give 5 + 4 = 9.
    EXPECT_EQ(*sent, c.head.size() + c.body.size()) << c.head;
    EXPECT_EQ(pair.received(), std::string(c.head) + std::string(c.body)) << c.head;
  }
}

TEST(SocketCalls, LookCountAndReceiveWithoutWaiting) {
  SocketPair pair;
  EXPECT_EQ(look_now(pair.far.get()), SocketLook::nothing_yet);
  EXPECT_EQ(bytes_waiting(pair.far.get()), 0u);
  char byte = 0;
  // One byte of room, so that a result of zero could not be blamed on an empty buffer.
  const SocketMove nothing = receive_now(pair.far.get(), std::span<char>(&byte, 1));
  ASSERT_FALSE(nothing) << "nothing there: no wait";
  EXPECT_TRUE(nothing.error() == EAGAIN || nothing.error() == EWOULDBLOCK);

  ASSERT_EQ(send_now(pair.near.get(), bytes_of("twelve bytes")), SocketMove(12));
  EXPECT_EQ(look_now(pair.far.get()), SocketLook::bytes);
  EXPECT_EQ(bytes_waiting(pair.far.get()), 12u) << "a look takes nothing";
  char first[5];
  // Takes 5 of the 12 bytes; the other 7 must still be counted and then read in order.
  ASSERT_EQ(receive_now(pair.far.get(), first), SocketMove(5));
  EXPECT_EQ(std::string_view(first, 5), "twelv");
  EXPECT_EQ(bytes_waiting(pair.far.get()), 7u);
  EXPECT_EQ(pair.received(), "e bytes");
}

TEST(SocketCalls, AFullSocketTakesNothingNowAndAPeerGoneIsAnErrorNotASignal) {
  SocketPair pair;
  const std::vector<char> chunk(64 * 1024, 'x');
  SocketMove sent = 0;
  // A partial move counts as success and the loop goes on until a send fails. The bound, 10,000
  // times 64 KiB, ends the test if the socket never fills.
  for (int i = 0; i < 10'000 && sent; ++i) sent = send_now(pair.near.get(), chunk);
  ASSERT_FALSE(sent) << "the socket's buffers fill";
  EXPECT_TRUE(sent.error() == EAGAIN || sent.error() == EWOULDBLOCK) << sent.error();

  // Drained before the close: on Linux, closing a Unix stream socket with unread bytes gives the
  // other end ECONNRESET instead of a plain end of stream.
  pair.received();
  pair.far.reset();
  EXPECT_EQ(look_now(pair.near.get()), SocketLook::peer_end);
  char byte = 0;
  EXPECT_EQ(receive_now(pair.near.get(), std::span<char>(&byte, 1)), SocketMove(0)) << "the end of the stream";
  // SIGPIPE would by default end the whole test process, so reaching the checks below is part of
  // the proof.
  const SocketMove to_gone = send_now(pair.near.get(), bytes_of("late"));
  ASSERT_FALSE(to_gone);
  EXPECT_EQ(to_gone.error(), EPIPE);
  const SocketMove both_to_gone = send_now(pair.near.get(), bytes_of("late"), bytes_of("r"));
  ASSERT_FALSE(both_to_gone);
  EXPECT_EQ(both_to_gone.error(), EPIPE);
}

TEST(SocketCalls, WhatIsNoConnectedSocketFails) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const Descriptor read_end(pipe_fds[0]);
  const Descriptor write_end(pipe_fds[1]);
  // The pipe is an open descriptor of the wrong kind, while -1 below is no descriptor at all.
  EXPECT_EQ(look_now(read_end.get()), SocketLook::failed) << "a pipe";
  EXPECT_EQ(look_now(-1), SocketLook::failed);
  EXPECT_EQ(bytes_waiting(-1), std::nullopt);
  const SocketMove sent = send_now(-1, bytes_of("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), EBADF);
}

}  // namespace
}  // namespace qeln::p2p
