// The control protocol: replies read to their final line however they
// arrive, the bootstrap progress scan, the listener and port-file readers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tor/tor_control.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

// Each row fixes one of the parser's outcomes: a complete reply gives a status and its lines,
// while text that stops early gives success with no value, meaning more must be read. "250 OK"
// without its CRLF is such a case, and so is a lone "250-" line.
TEST(TorControl, ReplyParsesToItsFinalLineOnly) {
  struct Case {
    const char* text;
    bool complete;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"250 OK\r\n", true, 250, {"OK"}},
      {"250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n", true, 250,
       {"net/listeners/socks=\"127.0.0.1:9050\"", "OK"}},
      {"250-a=1\r\n", false, 0, {}},
      {"250 OK", false, 0, {}},
      {"515 Authentication failed\r\n", true, 515, {"Authentication failed"}},
      // A data block holds lines that look like final lines; a leading dot is doubled.
      {"250+config-text=\r\n250 fake\r\n..dot\r\n.\r\n250 OK\r\n", true, 250, {"config-text=", "250 fake", ".dot", "OK"}},
      {"250+x=\r\nline\r\n", false, 0, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_control_reply(c.text);
    ASSERT_TRUE(parsed) << c.text;
    // The outer result is false for malformed text and the inner optional is empty for an
    // unfinished reply, so the two are checked separately.
    ASSERT_EQ(parsed->has_value(), c.complete) << c.text;
    if (!c.complete) continue;
    EXPECT_EQ((*parsed)->status, c.status) << c.text;
    EXPECT_EQ((*parsed)->lines, c.lines) << c.text;
  }
  // A short status, a missing separator, a non-numeric status and an empty line. All end in CRLF,
  // so no later bytes could complete them and they must be errors, not "incomplete".
  for (const char* bad : {"25 OK\r\n", "250OK\r\n", "abc OK\r\n", "\r\n"}) {
    EXPECT_FALSE(parse_control_reply(bad)) << bad;
  }
}

// An unreadable or out-of-range value does not end the scan: 300 and abc are passed over and 100
// is taken. A readable 85 wins over a later 100, and the key must start its word, so XPROGRESS
// does not count.
TEST(TorControl, BootstrapProgressTakesTheFirstReadableToken) {
  struct Case {
    const char* reply;
    std::optional<int> progress;
  };
  const Case cases[] = {
      {"250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n250 OK\r\n", 100},
      {"PROGRESS=100\"\"", 100},
      {"PROGRESS=+100", 100},
      {"PROGRESS=85 PROGRESS=100", 85},
      {"PROGRESS=300 PROGRESS=abc PROGRESS=100", 100},
      {"PROGRESS= PROGRESS=+ PROGRESS=-1", std::nullopt},
      {"250 OK", std::nullopt},
      {"XPROGRESS=100", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = bootstrap_progress(c.reply);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.progress) << c.reply;
  }
}

TEST(TorControl, ListenerAndPortFileReaders) {
  // Unwraps both the result and the optional without a check, so the text passed in must be a
  // complete, well-formed reply.
  auto reply = [](const char* text) { return **parse_control_reply(text); };
  EXPECT_EQ(socks_listener_port(reply("250-net/listeners/socks=\"127.0.0.1:39001\"\r\n250 OK\r\n")), 39001);
  EXPECT_EQ(socks_listener_port(reply("250-net/listeners/socks=\"[::1]:1\" \"127.0.0.1:9150\"\r\n250 OK\r\n")), 9150);
  EXPECT_EQ(socks_listener_port(reply("250-net/listeners/socks=\r\n250 OK\r\n")), std::nullopt);
  EXPECT_EQ(socks_listener_port(reply("250-net/listeners/socks=\"0.0.0.0:9050\"\r\n250 OK\r\n")), std::nullopt);
  EXPECT_EQ(control_port_from_file_text("PORT=127.0.0.1:41234\n"), 41234);
  EXPECT_EQ(control_port_from_file_text("PORT=127.0.0.1:0\n"), std::nullopt);
  EXPECT_EQ(control_port_from_file_text("PORT=10.0.0.1:41234\n"), std::nullopt);
  EXPECT_EQ(control_port_from_file_text(""), std::nullopt);
}

// A connection over a socket pair; the test plays Tor on the other end.
struct Pair {
  // The destructor leaves this end alone, since each test hands it to a ControlConnection.
  int ours = -1;
  int theirs = -1;
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    ours = fds[0];
    theirs = fds[1];
    // Bounds a blocking read to 5 s, so a reply that never completes fails the test instead of
    // hanging it.
    timeval tv{5, 0};
    ::setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Pair() {
    // -1 marks an end that the test has already closed itself.
    if (theirs >= 0) ::close(theirs);
  }
  void send(std::string_view text) const { (void)::write(theirs, text.data(), text.size()); }
  std::string receive() const {
    char buffer[512];
    const ssize_t n = ::read(theirs, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST(TorControl, RequestReadsAReplyThatArrivesInPiecesAndKeepsWhatFollows) {
  Pair pair;
  ControlConnection conn(pair.ours);
  // Tor's side needs its own thread because request() blocks until the reply is complete. The
  // pauses make it likely that the pieces, cut inside "PROGRESS" and inside "250 OK", reach
  // separate reads.
  std::thread tor([&] {
    EXPECT_EQ(pair.receive(), "GETINFO status/bootstrap-phase\r\n");
    pair.send("250-status/bootstrap-phase=NOTICE BOOTSTRAP PRO");
    std::this_thread::sleep_for(50ms);
    pair.send("GRESS=100 TAG=done\r\n250 O");
    std::this_thread::sleep_for(50ms);
    // The final line and, in the same piece, the start of the next reply.
    pair.send("K\r\n250 second\r\n");
  });
  auto reply = conn.request("GETINFO status/bootstrap-phase");
  // Joined before any ASSERT, which returns early: destroying a thread that is still joinable
  // would terminate the program.
  tor.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 250);
  EXPECT_EQ(bootstrap_progress(reply->raw), 100);
  // This thread only takes the command and sends nothing. The answer must come from the bytes that
  // followed the first reply.
  std::thread next([&] { pair.receive(); });
  auto second = conn.request("GETINFO x");
  next.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->lines, std::vector<std::string>{"second"});
}

TEST(TorControl, RequestFailsOnAClosedConnectionAnOversizedOrMalformedReply) {
  {
    Pair pair;
    ControlConnection conn(pair.ours);
    pair.send("250-half a reply\r\n");
    ::close(pair.theirs);
    pair.theirs = -1;
    auto reply = conn.request("GETINFO x");
    ASSERT_FALSE(reply);
    // The other end is closed before the request starts, so the failure may surface at the write
    // or at the read.
    EXPECT_TRUE(reply.error().starts_with("control port write failed: ") ||
                reply.error() == "control port read failed: connection closed by Tor")
        << reply.error();
  }
  {
    Pair pair;
    ControlConnection conn(pair.ours);
    std::thread tor([&] {
      pair.receive();
      // Each line is 1006 bytes and a continuation, so the reply never ends. With a cap of 65536
      // the loop sends 66 lines, 66396 bytes, just past it.
      const std::string line = "250-" + std::string(1000, 'x') + "\r\n";
      for (std::size_t sent = 0; sent <= kControlReplyCap; sent += line.size()) pair.send(line);
    });
    auto reply = conn.request("GETINFO x");
    tor.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "control port read failed: reply longer than 65536 bytes");
  }
  {
    Pair pair;
    ControlConnection conn(pair.ours);
    // Sent ahead of the request, the line waits in the socket buffer, so no thread is needed.
    pair.send("hello\x1b[2J\r\n");
    auto reply = conn.request("GETINFO x");
    ASSERT_FALSE(reply);
    // Tor's text is shown escaped.
    EXPECT_EQ(reply.error(), "control port read failed: malformed reply line: hello\\x1B[2J");
  }
}

}  // namespace
}  // namespace qeln::desktop
