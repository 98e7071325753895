// Route matching and the banner's route list.

#include <gtest/gtest.h>

#include "rpc/routes.h"

namespace qeln {
namespace {

using http::verb;

TEST(RouteTable, MatchesByMethodExactPathOrPrefix) {
  const auto table = route_table();
  struct Case {
    verb method;
    std::string path;
    std::string route;  // "" : not found
    std::string param;
  };
  const Case cases[] = {
      {verb::get, "/status", "/status", ""},
      {verb::get, "/Status", "", ""},
      {verb::post, "/status", "", ""},
      {verb::put, "/status", "", ""},
      {verb::get, "/status/", "", ""},
      {verb::get, "/tx//tx/abc", "/tx/", "abc"},
      {verb::get, "/tx/", "/tx/", ""},
      {verb::get, "/tx", "", ""},
      {verb::get, "/block/12/txs", "/block/", "12/txs"},
      {verb::get, "/api/explorer/blocks", "/api/explorer/blocks", ""},
      {verb::get, "/api/explorer/block/7", "/api/explorer/block/", "7"},
      {verb::get, "/mempool/tx/ab", "/mempool/tx/", "ab"},
      {verb::get, "/mempool/txs", "/mempool/txs", ""},
      {verb::get, "/", "", ""},
  };
  for (const Case& c : cases) {
    const RouteMatchResult m = match_route(table, c.method, c.path);
    EXPECT_EQ(m.route ? std::string(m.route->path) : std::string(), c.route) << c.path;
    EXPECT_EQ(m.param, c.param) << c.path;
  }
}

TEST(RouteTable, RequestPathDropsTheQuery) {
  EXPECT_EQ(request_path("/status?x=1"), "/status");
  EXPECT_EQ(request_path("?x"), "/");
  EXPECT_EQ(request_path(""), "/");
  EXPECT_EQ(request_path("/a?b?c"), "/a");
}

TEST(RouteTable, BannerListsOnlyServedRoutesInTheFixedOrder) {
  const std::vector<std::string> expected = {
      "  GET /height",           "  GET /status",
      "  GET /supply",           "  GET /peers",
      "  GET /mempool",          "  GET /mempool/txs",
      "  GET /block/<height>",   "  GET /tx/<txid>",
      "  GET /block/<height>/txs", "  GET /mempool/tx/<txid>",
      "  GET /api/status",       "  GET /api/blocks",
      "  GET /api/explorer/blocks", "  GET /api/explorer/block/<height-or-hash>",
      "  GET /api/explorer/tx/<txid>", "  GET /api/mempool",
  };
  EXPECT_EQ(served_route_lines(route_table()), expected);

  // A family added later appears at its place in the list.
  std::vector<Route> more(route_table().begin(), route_table().end());
  more.push_back({.method = verb::post, .path = "/api/send-tx"});
  more.push_back({.method = verb::get, .path = "/balance/", .match = RouteMatch::prefix});
  const auto lines = served_route_lines(more);
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines[7], "  GET /balance/<address>");
  EXPECT_EQ(lines.back(), "  POST /api/send-tx");
}

}  // namespace
}  // namespace qeln
