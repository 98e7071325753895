#pragma once
// The route table of the HTTP API. Each route family (status, explorer,
// wallet, ...) lives in its own <family>_routes.cpp and hands the table its
// rows through one function; routes.cpp joins the families in one line each.
//
// A row says how a request is matched (method, exact path or prefix with a
// parameter) and which steps the pipeline runs for it, in this order: its
// own guard, the session from the header, the body read, the handler (on
// the blocking pool, so file work never stalls an I/O thread; a row with an
// inline reply answers on the I/O thread while its cache is current, which
// spares cheap replies two thread hand-offs), the after-step (log-in
// accounting, transaction relay).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/secret.h"
#include "rpc/context.h"
#include "rpc/replies.h"
#include "rpc/sessions.h"
#include "runtime/async.h"

namespace qeln {

enum class RouteMatch : std::uint8_t { exact, prefix };

// The route's own guard, asked before anything is read.
enum class RouteGuard : std::uint8_t {
  none,
  login_throttle,      // 429 "login temporarily throttled"
  profile_send_limit,  // 429 "send-tx rate limit exceeded", bucket "profile-send-tx"
  legacy_send_limit,   // the same, bucket "legacy-send-tx"
};

enum class RouteSession : std::uint8_t {
  none,
  from_header,       // the session of the x-qeln-session header, or none
  required_to_mine,  // as from_header; without one 401 "profile session required to mine"
};

// What a handler receives. It picks what its row lists: the context's paths
// and client address, the request (headers), the path parameter (the raw
// text after the prefix), the session, the body bytes (held as a secret:
// bodies carry passwords, keys and phrases).
struct RouteInput {
  const RpcRequestContext& context;
  const http::request_header<>& request;
  std::string_view param;
  std::optional<ProfileSession> session;
  Secret body;
};

// A handler's reply: a JSON text sent with status 200, or a whole response.
using RouteReply = std::variant<std::string, RpcResponse>;
// Runs on the blocking pool; must not throw except by panic.
using RouteHandler = RouteReply (*)(RouteInput& input);
// Runs on the I/O thread, before the handler: the reply when it can be had
// without blocking (from a cache that is known to be current), else none and
// the handler runs. Must not block, wait or do more than a few system calls.
using RouteInlineReply = std::optional<RouteReply> (*)(RouteInput& input);
// Runs on the request's task after the handler, with its reply text; the
// reply is sent unchanged afterwards.
using RouteAfterStep = asio::awaitable<void> (*)(const RouteInput& input, const std::string& reply);

struct Route {
  http::verb method = http::verb::get;
  std::string_view path;  // the whole path, or the prefix before the parameter
  RouteMatch match = RouteMatch::exact;
  RouteHandler handler = nullptr;
  RouteInlineReply inline_reply = nullptr;
  RouteGuard guard = RouteGuard::none;
  RouteSession session = RouteSession::none;
  bool reads_body = false;
  // The body may hold a password, key, phrase or session token: every reply
  // of the handler, errors included, says no-store.
  bool secret_body = false;
  RouteAfterStep after = nullptr;
};

// The families. Add a family: write <family>_routes.cpp defining one of
// these, declare it here, and add it to the table in routes.cpp.
std::span<const Route> asset_routes();
std::span<const Route> status_routes();
std::span<const Route> explorer_routes();
std::span<const Route> wallet_routes();
std::span<const Route> activity_routes();
std::span<const Route> mining_routes();
std::span<const Route> transfer_routes();
std::span<const Route> submit_routes();
std::span<const Route> keypair_routes();
std::span<const Route> profile_routes();
std::span<const Route> admin_routes();

// All rows of all families.
std::span<const Route> route_table();

struct RouteMatchResult {
  const Route* route = nullptr;  // none: not found
  std::string_view param;
};

// The row for a GET or POST request (rows of the other method never match);
// a prefix row's parameter is the path after the prefix, taken off as many
// times as it repeats ("/tx//tx/ab" gives "ab").
RouteMatchResult match_route(std::span<const Route> table, http::verb method, std::string_view path);

// The path of a request target: everything before the first "?", "/" when
// that is empty.
std::string_view request_path(std::string_view target);

// The route list of the start banner, in its fixed order, each line "  "
// METHOD " " pattern, keeping only the lines the table serves.
std::vector<std::string> served_route_lines(std::span<const Route> table);

// An after-step counting a log-in (count_login_outcome, no profile tried): a
// reply with an `error` member counts a failed log-in of the client's
// address; a success clears the failures of the profile it names.
asio::awaitable<void> login_accounting(const RouteInput& input, const std::string& reply);

}  // namespace qeln
