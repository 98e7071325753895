#pragma once
// The questions the request pipeline asks before a handler runs: public
// read-only mode, the global, send and session-flood limits, the log-in
// throttle, the content-type, declared-length and cross-site tests, and the
// answers to a failed body read.
//
// Counters live in process-wide tables, each behind its own lock, empty at
// start, never saved; clients are counted by the text of their IP address.
// Times come from the monotonic clock, read before a table is locked. A
// table left broken by a failure inside its lock is not consulted again:
// the limiters and the throttle then allow everything.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/replies.h"
#include "rpc/string_map.h"

namespace qeln {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kGlobalRateLimit = 240;
inline constexpr std::uint64_t kGlobalRateWindowSeconds = 10;
inline constexpr std::uint32_t kSendTxRateLimit = 20;
inline constexpr std::uint64_t kSendTxRateWindowSeconds = 30;
inline constexpr std::uint32_t kSessionFloodLimit = 12;
inline constexpr std::uint64_t kSessionFloodWindowSeconds = 60;
// A limiter table this full is pruned of ended windows before a check.
inline constexpr std::size_t kLimiterPruneEntries = 8192;
inline constexpr std::uint64_t kDeclaredBodyLimit = 65536;
inline constexpr std::size_t kBodyReadLimit = 32768;

// ---- fixed-window limiters

struct RateLimitWindow {
  MonoTime window_start{};
  std::uint32_t request_count = 0;
};
using LimiterTable = TextMap<RateLimitWindow>;

// At most `limit` requests per key and window; refused requests do not
// count, and a new window starts with the first request after one ended.
// The entry is created even when the request is refused.
bool fixed_window_allow(LimiterTable& table, std::string_view key, std::uint32_t limit,
                        std::uint64_t window_seconds, MonoTime now);
// Removes the entries whose window started more than the window ago.
void prune_expired_windows(LimiterTable& table, MonoTime now, std::uint64_t window_seconds);

// 240 requests per address in 10 s.
bool check_global_rate_limit(std::string_view client_ip);
// Keyed "<address>::<bucket>" ("profile-send-tx", "legacy-send-tx").
bool check_send_tx_rate_limit(std::string_view client_ip, std::string_view bucket, std::uint32_t limit,
                              std::uint64_t window_seconds);
// 12 requests with an unknown session token per address in 60 s.
bool check_invalid_session_flood(std::string_view client_ip);

// ---- log-in throttle: 5 failures within a 60 s window lock the address
// for 120 s from the failure that set the lock. Failures are also counted
// per target profile, the same way, so that failures spread over many
// addresses lock the profile they aim at. A successful log-in clears only
// the count of the profile it opened: an address's own failures run out with
// its window, so logging in to one's own profile between guesses at another
// one buys no further guesses.

struct LoginThrottleEntry {
  MonoTime window_start{};
  std::uint32_t failures = 0;
  std::optional<MonoTime> locked_until;
};
using LoginThrottleTable = TextMap<LoginThrottleEntry>;

inline constexpr std::uint64_t kLoginWindowSeconds = 60;
inline constexpr std::uint32_t kLoginMaxFailures = 5;
inline constexpr std::uint64_t kLoginLockSeconds = 120;
// The process-wide table drops entries that no longer differ from a missing
// one (no running lock, window over) once it holds this many.
inline constexpr std::size_t kLoginThrottlePruneEntries = 8192;

bool login_throttle_allows(LoginThrottleTable& table, std::string_view client_ip, MonoTime now);
void record_login_failure(LoginThrottleTable& table, std::string_view client_ip, MonoTime now);
void clear_login_failures(LoginThrottleTable& table, std::string_view client_ip);
// Removes the entries that behave exactly like a missing one at `now`.
void prune_stale_login_entries(LoginThrottleTable& table, MonoTime now);

// The same on the process-wide table with the current time.
bool login_throttle_allows(std::string_view client_ip);
void record_login_failure(std::string_view client_ip);

// The per-profile count, keyed by the user name as profiles are found:
// surrounding white space and ASCII letter case do not matter.
std::string profile_throttle_key(std::string_view username);
bool profile_login_allows(std::string_view username);

// After a log-in route's handler: a reply with an `error` member counts a
// failure of the address and of the profile tried (when the request named
// one); any other reply clears the failures of the profile it opened (its
// `username`, else the one tried).
void count_login_outcome(std::string_view client_ip, const std::optional<std::string>& tried_profile,
                         std::string_view reply);

// True exactly when the text is a JSON object with a member `error`.
bool json_has_error_key(std::string_view reply);

// ---- request tests

// GET of the status, supply, mempool-size, block-list and explorer paths.
bool public_read_only_allows(boost::beast::http::verb method, std::string_view path);
// 403 {"error":"this RPC is running in public read-only mode; endpoint not allowed"}
RpcResponse public_read_only_forbidden_response();

// The twelve POST paths whose body must be sent as JSON.
bool route_requires_json_body(std::string_view path);
// The seven paths that count for the unknown-session guard (any method).
bool route_uses_session(std::string_view path);
// The nine profile paths whose handler may stretch a password or phrase
// into a key (PBKDF2): they take turns at the key-stretching gate.
bool route_stretches_key(std::string_view path);

// The first content-type is visible ASCII and its media type (before any
// ";" parameters, blanks trimmed, case ignored) is exactly application/json.
bool has_json_content_type(const boost::beast::http::fields& headers);

// False only when the first content-length is visible ASCII, reads entirely
// as an unsigned decimal (one optional leading "+") within 64 bits, and is
// above `limit`.
bool content_length_within(const boost::beast::http::fields& headers, std::uint64_t limit);

// ---- cross-site refusals (served only on a private, loopback bind)

// The Host values (lower case, port included) a loopback server answers to:
// its listen address and localhost, 127.0.0.1 and [::1] with its port.
std::vector<std::string> loopback_host_names(std::string_view listen_addr, std::uint16_t port);
// No Host header, or the first one names an allowed host (case ignored).
bool host_allowed(const boost::beast::http::fields& headers, const std::vector<std::string>& allowed_hosts);
// No Origin header, or the first one is "http://" and an allowed host.
bool origin_allowed(const boost::beast::http::fields& headers, const std::vector<std::string>& allowed_hosts);

// ---- body reading

// displaced: the body was still to come when its connection was chosen to
// make room for another client.
enum class BodyReadError { limit_exceeded, read_failed, displaced };
// 413 {"error":"request body exceeded limit"} / 400 {"error":"request body read failed"} /
// 503 {"error":"server busy"}
RpcResponse body_read_error_response(BodyReadError error);

}  // namespace qeln
