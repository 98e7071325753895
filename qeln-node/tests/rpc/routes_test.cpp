// Route matching and the banner's route list.

#include <gtest/gtest.h>

#include <vector>

#include "rpc/routes.h"

namespace qeln {
namespace {

using http::verb;

// Path and method must both fit, case included: "/Status" and a POST to "/status" find nothing. An
// exact path takes no trailing slash, while a path ending in a slash acts as a prefix whose
// remainder becomes the parameter, possibly empty, so "/tx/" matches and "/tx" does not.
TEST(RouteTable, MatchesByMethodExactPathOrPrefix) {
  const auto table = route_table();
  struct Case {
    verb method;
    std::string path;
    std::string route;  // "" : not found
    std::string param;
  };
  // A repeated prefix is expected to come off each time: "/tx//tx/abc" leaves "/tx/abc" after one
  // removal and "abc" after the second. "/block/12/txs" lands on the "/block/" prefix with
  // "12/txs" as its parameter, so the tail is not matched as a route of its own.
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
      {verb::get, "/", "/", ""},
      {verb::post, "/", "", ""},
      {verb::get, "/dashboard/x", "", ""},
  };
  for (const Case& c : cases) {
    const RouteMatchResult m = match_route(table, c.method, c.path);
    // A miss leaves the route pointer null; it is turned into an empty string so that it compares
    // equal to the table's "" and is never dereferenced.
    EXPECT_EQ(m.route ? std::string(m.route->path) : std::string(), c.route) << c.path;
    EXPECT_EQ(m.param, c.param) << c.path;
  }
}

// The cut is at the first question mark, so "/a?b?c" gives "/a". When nothing stands before it, or
// the target is empty, the root path is the result.
TEST(RouteTable, RequestPathDropsTheQuery) {
  EXPECT_EQ(request_path("/status?x=1"), "/status");
  EXPECT_EQ(request_path("?x"), "/");
  EXPECT_EQ(request_path(""), "/");
  EXPECT_EQ(request_path("/a?b?c"), "/a");
}

TEST(RouteTable, BannerListsOnlyServedRoutesInTheFixedOrder) {
  // The comparison covers order, the two leading spaces and the placeholder text, so a change to
  // the banner has to be repeated here at the same position.
  const std::vector<std::string> expected = {
      "  GET /height", "  GET /status", "  GET /supply", "  GET /peers", "  GET /mempool", "  GET /mempool/txs",
      "  GET /block/<height>", "  GET /balance/<address>", "  GET /tx/<txid>", "  GET /block/<height>/txs",
      "  GET /utxos/<address>", "  POST /submit-tx", "  GET /mempool/tx/<txid>", "  GET /dashboard",
      "  GET /api/status", "  GET /api/admin/local-chain-diagnostic", "  POST /api/admin/reset-local-testnet-chain",
      "  GET /api/blocks", "  GET /api/explorer/blocks", "  GET /api/explorer/block/<height-or-hash>",
      "  GET /api/explorer/tx/<txid>", "  GET /api/explorer/address/<address>", "  GET /api/profile/status",
      "  POST /api/profile/signup", "  POST /api/profile/login", "  POST /api/profile/recovery-login",
      "  POST /api/profile/private-key-login", "  POST /api/profile/logout", "  POST /api/profile/export-key",
      "  POST /api/profile/export-recovery", "  POST /api/profile/export", "  POST /api/profile/import",
      "  POST /api/profile/change-password", "  POST /api/profile/send-tx", "  GET /api/wallet/<address>",
      "  GET /api/wallet-activity/<address>", "  GET /api/address/<address>", "  POST /api/mine-one",
      "  GET /api/mempool", "  POST /api/create-wallet", "  POST /api/send-tx",
  };
  EXPECT_EQ(served_route_lines(route_table()), expected);

  // A route the table does not serve leaves its line out; the rest keep
  // their places.
  std::vector<Route> fewer;
  for (const Route& r : route_table()) {
    // Stored paths are compared here, so the prefix "/balance/" stands for the banner line that
    // shows "<address>".
    if (r.path != "/api/send-tx" && r.path != "/balance/") fewer.push_back(r);
  }
  std::vector<std::string> without = expected;
  // Erasing by value keeps the order of the rest: 41 lines become 39 after both calls. A text that
  // matched no line would remove nothing, and the final comparison would then fail.
  std::erase(without, "  POST /api/send-tx");
  std::erase(without, "  GET /balance/<address>");
  EXPECT_EQ(served_route_lines(fewer), without);
}

}  // namespace
}  // namespace qeln
