// The probe and the HTTP reader against servers that answer well, wrongly
// or not at all.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "node/probe.h"
#include "test_http_server.h"

namespace qeln::desktop {
namespace {

std::string reply(std::string_view status, std::string_view body) {
  return fmt::format("{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
}

TEST(NodeProbe, ReadsTheStatusLineAndTheBody) {
  TestHttpServer server;
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());
  const std::string status = R"({"height":3,"tip_hash":"ab","cumulative_work":64,"peer_count":0})";
  const struct {
    std::string response;
    ProbeOutcome expected;
  } cases[] = {
      {reply("HTTP/1.1 200 OK", status), ProbeOutcome::node},
      {reply("HTTP/1.0 200 OK", R"({"error":"chain load failed: bozuk"})"), ProbeOutcome::node},
      {reply("HTTP/1.1 200 OK", "{\"height\":1}"), ProbeOutcome::other},
      {reply("HTTP/1.1 200 OK", "<html>200</html>"), ProbeOutcome::other},
      {reply("HTTP/1.1 404 Not Found", status), ProbeOutcome::other},
      {reply("HTTP/1.1 2000 OK", status), ProbeOutcome::other},
      {"garbage 200 OK\r\n\r\n" + status, ProbeOutcome::other},
      {"", ProbeOutcome::other},
  };
  for (const auto& c : cases) {
    server.raw("/api/status", c.response);
    EXPECT_EQ(probe_node_rpc(addr), c.expected) << c.response;
  }
  EXPECT_EQ(probe_node_rpc("127.0.0.1:" + std::to_string(test::free_port())), ProbeOutcome::no_listener);
  EXPECT_EQ(probe_node_rpc("no port"), ProbeOutcome::no_listener);

  server.raw("/peers", reply("HTTP/1.1 500 Oops", R"({"peers":[]})"));
  EXPECT_EQ(http_get_node(addr, "/peers"), R"({"peers":[]})");
  server.raw("/peers", reply("HTTP/1.1 200 OK", ""));
  EXPECT_EQ(http_get_node(addr, "/peers"), "");
  server.raw("/peers", "HTTP/1.1 200 OK\r\nConnection: close\r\n");
  EXPECT_EQ(http_get_node(addr, "/peers"), std::nullopt);
  server.raw("/peers", reply("HTTP/1.1 200 OK", std::string(2 * 1024 * 1024, 'x')));
  EXPECT_EQ(http_get_node(addr, "/peers"), std::nullopt);
}

// Something that takes the connection but gives no whole reply in time is
// told apart from something that answers as no node: a node busy past the
// time-outs looks so too.
TEST(NodeProbe, ASilentListenerIsSilentNotReadyNorAnotherProgram) {
  // Accepts into the backlog, never answers.
  const LoopbackListener listener = listen_on_free_loopback_port(4);
  ASSERT_NE(listener.fd, -1);
  const std::string addr = "127.0.0.1:" + std::to_string(listener.port);
  EXPECT_EQ(probe_node_rpc(addr), ProbeOutcome::silent);
  EXPECT_EQ(http_get_node(addr, "/api/status"), std::nullopt);
  ::close(listener.fd);
}

}  // namespace
}  // namespace qeln::desktop
