/*
 * Joins the route families into one table, finds the row for a request and lists the served routes
 * for the start banner. A request target goes through request_path to lose its query, then
 * match_route walks the rows in table order and the first fit wins. The banner's list is kept
 * apart from the table and checked against it, so a new route needs an entry in both to be
 * printed.
 */
#include "rpc/routes.h"

#include <array>

#include "rpc/guards.h"

namespace qeln {
namespace {

// The pattern is display text: a "<" in it marks where the parameter starts, and serves() reads it
// that way.
struct ListedRoute {
  http::verb method;
  std::string_view pattern;
};

// The banner's route list. It names the routes by pattern and leaves out a
// few that are served (/, /dashboard/, the static files, /address/<address>).
constexpr std::array<ListedRoute, 41> kRouteListing = {{
    {http::verb::get, "/height"},
    {http::verb::get, "/status"},
    {http::verb::get, "/supply"},
    {http::verb::get, "/peers"},
    {http::verb::get, "/mempool"},
    {http::verb::get, "/mempool/txs"},
    {http::verb::get, "/block/<height>"},
    {http::verb::get, "/balance/<address>"},
    {http::verb::get, "/tx/<txid>"},
    {http::verb::get, "/block/<height>/txs"},
    {http::verb::get, "/utxos/<address>"},
    {http::verb::post, "/submit-tx"},
    {http::verb::get, "/mempool/tx/<txid>"},
    {http::verb::get, "/dashboard"},
    {http::verb::get, "/api/status"},
    {http::verb::get, "/api/admin/local-chain-diagnostic"},
    {http::verb::post, "/api/admin/reset-local-testnet-chain"},
    {http::verb::get, "/api/blocks"},
    {http::verb::get, "/api/explorer/blocks"},
    {http::verb::get, "/api/explorer/block/<height-or-hash>"},
    {http::verb::get, "/api/explorer/tx/<txid>"},
    {http::verb::get, "/api/explorer/address/<address>"},
    {http::verb::get, "/api/profile/status"},
    {http::verb::post, "/api/profile/signup"},
    {http::verb::post, "/api/profile/login"},
    {http::verb::post, "/api/profile/recovery-login"},
    {http::verb::post, "/api/profile/private-key-login"},
    {http::verb::post, "/api/profile/logout"},
    {http::verb::post, "/api/profile/export-key"},
    {http::verb::post, "/api/profile/export-recovery"},
    {http::verb::post, "/api/profile/export"},
    {http::verb::post, "/api/profile/import"},
    {http::verb::post, "/api/profile/change-password"},
    {http::verb::post, "/api/profile/send-tx"},
    {http::verb::get, "/api/wallet/<address>"},
    {http::verb::get, "/api/wallet-activity/<address>"},
    {http::verb::get, "/api/address/<address>"},
    {http::verb::post, "/api/mine-one"},
    {http::verb::get, "/api/mempool"},
    {http::verb::post, "/api/create-wallet"},
    {http::verb::post, "/api/send-tx"},
}};

// Compares only the part before the first "<", as a prefix row. "/block/<height>/txs" is cut at
// index 7 to "/block/", so it is listed whenever the "/block/" prefix row exists, just like
// "/block/<height>"; the "/txs" tail is not checked.
bool serves(std::span<const Route> table, const ListedRoute& listed) {
  const std::size_t open = listed.pattern.find('<');
  const bool prefix = open != std::string_view::npos;
  const std::string_view path = prefix ? listed.pattern.substr(0, open) : listed.pattern;
  const RouteMatch match = prefix ? RouteMatch::prefix : RouteMatch::exact;
  for (const Route& r : table) {
    if (r.method == listed.method && r.path == path && r.match == match) return true;
  }
  return false;
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and unchanged
// afterwards, so the span and the Route pointers taken from it stay valid. The order of the
// families is the order of matching.
std::span<const Route> route_table() {
  static const std::vector<Route> table = [] {
    std::vector<Route> rows;
    for (const std::span<const Route> family : {
             asset_routes(),
             status_routes(),
             explorer_routes(),
             wallet_routes(),
             activity_routes(),
             mining_routes(),
             transfer_routes(),
             submit_routes(),
             keypair_routes(),
             profile_routes(),
             admin_routes(),
         }) {
      rows.insert(rows.end(), family.begin(), family.end());
    }
    return rows;
  }();
  return table;
}

// An exact row placed behind a prefix row that covers its path is never reached, so order matters
// where rows overlap. The result points into the table and into `path`, and both must outlive it.
RouteMatchResult match_route(std::span<const Route> table, http::verb method, std::string_view path) {
  // Methods such as HEAD or OPTIONS get no row here, even for a path that is served.
  if (method != http::verb::get && method != http::verb::post) return {};
  for (const Route& r : table) {
    if (r.method != method) continue;
    if (r.match == RouteMatch::exact) {
      if (path == r.path) return {&r, {}};
      continue;
    }
    if (!path.starts_with(r.path)) continue;
    // For the prefix "/block/", "/block/7/txs" gives "7/txs" and "/block/" alone gives an empty
    // parameter, which still matches. A prefix row's path must not be empty: the loop below would
    // then remove nothing and never end.
    std::string_view param = path;
    while (param.starts_with(r.path)) param.remove_prefix(r.path.size());
    return {&r, param};
  }
  return {};
}

// "/height?x=1" gives "/height" and "?x=1" gives "/". Nothing is percent-decoded, and the result
// is a view into the target unless it is the literal "/".
std::string_view request_path(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  return target.empty() ? std::string_view("/") : target;
}

std::vector<std::string> served_route_lines(std::span<const Route> table) {
  std::vector<std::string> lines;
  for (const ListedRoute& listed : kRouteListing) {
    // A listed route without a matching row is dropped silently, so the banner doesn't promise
    // what the table lacks.
    if (!serves(table, listed)) continue;
    const auto method = http::to_string(listed.method);
    std::string line = "  ";
    line.append(method.data(), method.size());
    line.push_back(' ');
    line.append(listed.pattern);
    lines.push_back(std::move(line));
  }
  return lines;
}

// Never suspends; it is a coroutine only to fit RouteAfterStep. An awaitable starts when awaited,
// so both references must stay valid until then.
asio::awaitable<void> login_accounting(const RouteInput& input, const std::string& reply) {
  count_login_outcome(input.context.client_ip, std::nullopt, reply);
  co_return;
}

}  // namespace qeln
