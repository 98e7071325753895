/*
 * Decides whether a request may go on: request limits per address, log-in throttles per address
 * and per profile, the paths open in public read-only mode, and checks on headers. The counters
 * are process-wide; the global limit uses atomic words cached per thread, the others sit in locked
 * tables. Functions that take a table and a time hold the counting rules, and the versions without
 * them supply the shared table and the steady clock. For log-ins, the allow functions are asked
 * beforehand and count_login_outcome reads the reply afterwards to record a failure or clear the
 * profile's count.
 */
#include "rpc/guards.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "ledger/json.h"
#include "ledger/text.h"
#include "rpc/headers.h"
#include "rpc/locked_table.h"

namespace qeln {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

// The cast gives the signed type chrono counts in, so comparing with a negative time difference
// works as expected.
Seconds seconds(std::uint64_t n) { return Seconds(static_cast<Seconds::rep>(n)); }

bool check_limiter(LockedTable<LimiterTable>& table, std::string_view key, std::uint32_t limit,
                   std::uint64_t window_seconds) {
  // Read before the lock is taken, so another thread may already have started a slightly later
  // window. The signed difference is then negative and that window counts as still running.
  const MonoTime now = std::chrono::steady_clock::now();
  // The request is let through if the callback never gets to set this.
  bool allowed = true;
  table.with([&](LimiterTable& t) { allowed = fixed_window_allow(t, key, limit, window_seconds, now); });
  return allowed;
}

// The global limit is asked by every request on every I/O thread. Each
// address's window is one word (its start in milliseconds of the steady
// clock above, the count below) changed by compare-and-swap, and each thread
// keeps the words of the addresses it served: a request takes no lock. The
// table is looked at, under its mutex, only for an address new to a thread,
// and pruned as the other tables are; a pruned word is marked retired, so no
// thread counts on it afterwards.
constexpr unsigned kCountBits = 24;
// The low 24 bits count up to 16777215. The 40 bits above hold milliseconds, enough for about 34
// years of steady clock time.
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
// All bits set would need a full count, which the assertion below keeps a live window from
// reaching.
constexpr std::uint64_t kRetired = ~std::uint64_t{0};
// Also keeps the plain + 1 on a word from carrying out of the count into the start time.
static_assert(kGlobalRateLimit < kCountMask);

struct SharedWindow {
  // Given its first value before the window enters the table, so no other thread sees it unset.
  std::atomic<std::uint64_t> word;
};

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Another thread may have started a window a moment after this one read
// the clock: that window has not ended.
bool window_over(std::uint64_t word, std::uint64_t now, std::uint64_t window_ms, bool strictly) {
  const std::uint64_t start = word >> kCountBits;
  // Without this test the unsigned difference would wrap to a huge number and the new window would
  // look long over.
  if (now < start) return false;
  // At exactly the window's length a request already starts a new window, but pruning still leaves
  // the entry alone.
  return strictly ? now - start > window_ms : now - start >= window_ms;
}

// Finds or creates the window that threads share for an address. Callers keep a shared pointer, so
// a word pruned from the table stays valid memory until the last thread lets go of it.
std::shared_ptr<SharedWindow> shared_window(std::string_view key, std::uint64_t now, std::uint64_t window_ms) {
  static std::mutex mutex;
  static TextMap<std::shared_ptr<SharedWindow>> table;
  std::lock_guard lock(mutex);
  if (table.size() >= kLimiterPruneEntries) {
    std::erase_if(table, [&](auto& entry) {
      std::uint64_t word = entry.second->word.load(std::memory_order_relaxed);
      while (word != kRetired && window_over(word, now, window_ms, true)) {
        // Retires the word only if nobody changed it since it was read. If a request has just
        // restarted the window, the exchange fails, the fresh value is tested again and the entry
        // stays.
        if (entry.second->word.compare_exchange_weak(word, kRetired, std::memory_order_relaxed)) return true;
      }
      return word == kRetired;
    });
  }
  auto it = table.find(key);
  if (it == table.end() || it->second->word.load(std::memory_order_relaxed) == kRetired) {
    auto fresh = std::make_shared<SharedWindow>();
    // The count starts at 0 because the caller adds its own request afterwards. Relaxed order is
    // enough, as the word carries the whole state and guards no other data.
    fresh->word.store(now << kCountBits, std::memory_order_relaxed);
    it = table.insert_or_assign(std::string(key), std::move(fresh)).first;
  }
  return it->second;
}

struct CachedWindow {
  std::string key;
  std::shared_ptr<SharedWindow> window;
};
// Keeps the linear search short. Dropping an entry loses no count, since the count lives in the
// shared word.
constexpr std::size_t kCachedWindows = 16;

bool global_window_allow(std::string_view key, std::uint32_t limit, std::uint64_t window_seconds) {
  thread_local std::vector<CachedWindow> cached;
  const std::uint64_t window_ms = window_seconds * 1000;
  const std::uint64_t now = steady_ms();
  // Goes round again only when the cached window turns out to be retired; otherwise the inner loop
  // returns an answer.
  for (;;) {
    auto it = std::find_if(cached.begin(), cached.end(), [&](const CachedWindow& c) { return c.key == key; });
    if (it == cached.end()) {
      std::shared_ptr<SharedWindow> window;
      try {
        window = shared_window(key, now, window_ms);
      } catch (...) {
        return true;  // as a broken table allows
      }
      // Drops the entry added first, not the one used least recently.
      if (cached.size() >= kCachedWindows) cached.erase(cached.begin());
      cached.push_back({std::string(key), std::move(window)});
      it = cached.end() - 1;
    }
    std::atomic<std::uint64_t>& word = it->window->word;
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (seen != kRetired) {
      std::uint64_t next = seen + 1;
      if (window_over(seen, now, window_ms, false)) {
        // The new window starts with a count of 1, this request itself.
        next = (now << kCountBits) | 1;
      } else if ((seen & kCountMask) >= limit) {
        // A refused request leaves the word unchanged, so knocking during a full window does not
        // extend it.
        return false;
      }
      // On failure, seen holds the current word and the tests above run again, so two threads
      // cannot both take the last free place.
      if (word.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return true;
    }
    // The word was pruned from the table. Forgetting it here makes the next pass fetch the
    // address's current window.
    cached.erase(it);
  }
}
LockedTable<LimiterTable>& send_table() {
  // Created on first use; the language makes that initialization thread-safe.
  static LockedTable<LimiterTable> table;
  return table;
}
LockedTable<LimiterTable>& flood_table() {
  static LockedTable<LimiterTable> table;
  return table;
}
LockedTable<LoginThrottleTable>& login_table() {
  static LockedTable<LoginThrottleTable> table;
  return table;
}
// Keyed by the folded profile name, apart from the table above, which is keyed by client address.
// In one table a name and an address with the same text would share a count.
LockedTable<LoginThrottleTable>& profile_login_table() {
  static LockedTable<LoginThrottleTable> table;
  return table;
}

bool throttle_allows(LockedTable<LoginThrottleTable>& table, std::string_view key) {
  const MonoTime now = std::chrono::steady_clock::now();
  bool allowed = true;
  table.with([&](LoginThrottleTable& t) {
    // Asking about a key also creates its entry, so the table grows on questions as well as
    // failures and both paths prune.
    if (t.size() >= kLoginThrottlePruneEntries) prune_stale_login_entries(t, now);
    allowed = login_throttle_allows(t, key, now);
  });
  return allowed;
}

void throttle_failure(LockedTable<LoginThrottleTable>& table, std::string_view key) {
  const MonoTime now = std::chrono::steady_clock::now();
  table.with([&](LoginThrottleTable& t) {
    if (t.size() >= kLoginThrottlePruneEntries) prune_stale_login_entries(t, now);
    record_login_failure(t, key, now);
  });
}

// A key not seen before gets no failures, no lock and a window starting now.
LoginThrottleEntry& login_entry(LoginThrottleTable& table, std::string_view client_ip, MonoTime now) {
  auto it = table.find(client_ip);
  if (it == table.end()) it = table.emplace(std::string(client_ip), LoginThrottleEntry{now, 0, std::nullopt}).first;
  return it->second;
}

// Space and tab are the blanks HTTP allows around header values. Text of blanks alone becomes
// empty.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares whole paths with case: a trailing slash or another spelling does not match.
bool one_of(std::string_view path, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

constexpr std::array<std::string_view, 9> kReadOnlyExact = {
    "/height", "/status", "/supply", "/mempool", "/api/status", "/api/blocks", "/api/supply", "/api/mempool",
    "/api/explorer/blocks"};
// Each ends in a slash, so a longer name that merely begins alike does not pass. The /block/ and
// /tx/ routes are in neither list and are refused in this mode.
constexpr std::array<std::string_view, 3> kReadOnlyPrefixes = {"/api/explorer/block/", "/api/explorer/tx/",
                                                               "/api/explorer/address/"};
// A route that needs a JSON body must be listed here, or route_requires_json_body says no for it.
constexpr std::array<std::string_view, 12> kJsonBodyPaths = {
    "/submit-tx",           "/api/send-tx",          "/api/profile/signup",
    "/api/profile/login",   "/api/profile/recovery-login", "/api/profile/private-key-login",
    "/api/profile/export",  "/api/profile/export-key",     "/api/profile/export-recovery",
    "/api/profile/change-password", "/api/profile/import", "/api/profile/send-tx"};
constexpr std::array<std::string_view, 7> kSessionPaths = {
    "/api/mine-one",           "/api/profile/logout",          "/api/profile/export",
    "/api/profile/export-key", "/api/profile/export-recovery", "/api/profile/change-password",
    "/api/profile/send-tx"};

// The routes whose handler may stretch a password or phrase into a key.
constexpr std::array<std::string_view, 9> kKeyStretchPaths = {
    "/api/profile/signup",     "/api/profile/login",          "/api/profile/recovery-login",
    "/api/profile/private-key-login", "/api/profile/export",  "/api/profile/export-key",
    "/api/profile/export-recovery",   "/api/profile/change-password", "/api/profile/import"};

}  // namespace

// With a limit of 3 in 60 seconds, requests at 0, 10 and 20 pass, one at 30 is refused, and one at
// 60 opens a new window as its first request.
bool fixed_window_allow(LimiterTable& table, std::string_view key, std::uint32_t limit,
                        std::uint64_t window_seconds, MonoTime now) {
  if (table.size() >= kLimiterPruneEntries) prune_expired_windows(table, now, window_seconds);
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(std::string(key), RateLimitWindow{now, 0}).first;
  RateLimitWindow& w = it->second;
  if (now - w.window_start >= seconds(window_seconds)) {
    w.window_start = now;
    w.request_count = 0;
  }
  // Tested before counting, so refused requests add nothing and a limit of 0 refuses everything.
  if (w.request_count >= limit) return false;
  ++w.request_count;
  return true;
}

// Suits entries whose window has the length passed in: their next use would start from zero
// anyway, so removing them changes no answer.
void prune_expired_windows(LimiterTable& table, MonoTime now, std::uint64_t window_seconds) {
  std::erase_if(table, [&](const auto& entry) { return now - entry.second.window_start > seconds(window_seconds); });
}

bool check_global_rate_limit(std::string_view client_ip) {
  return global_window_allow(client_ip, kGlobalRateLimit, kGlobalRateWindowSeconds);
}

bool check_send_tx_rate_limit(std::string_view client_ip, std::string_view bucket, std::uint32_t limit,
                              std::uint64_t window_seconds) {
  const std::string key = fmt::format("{}::{}", client_ip, bucket);
  return check_limiter(send_table(), key, limit, window_seconds);
}

bool check_invalid_session_flood(std::string_view client_ip) {
  return check_limiter(flood_table(), client_ip, kSessionFloodLimit, kSessionFloodWindowSeconds);
}

bool login_throttle_allows(LoginThrottleTable& table, std::string_view client_ip, MonoTime now) {
  LoginThrottleEntry& e = login_entry(table, client_ip, now);
  if (e.locked_until) {
    // Returns without touching the entry, so asking during a lock does not lengthen it.
    if (now < *e.locked_until) return false;
    e.locked_until.reset();
    e.failures = 0;
    e.window_start = now;
  }
  if (now - e.window_start >= seconds(kLoginWindowSeconds)) {
    e.failures = 0;
    e.window_start = now;
  }
  // Asking counts nothing; only record_login_failure raises the number.
  return true;
}

void record_login_failure(LoginThrottleTable& table, std::string_view client_ip, MonoTime now) {
  LoginThrottleEntry& e = login_entry(table, client_ip, now);
  if (now - e.window_start < seconds(kLoginWindowSeconds)) {
    // Stops at the maximum, since wrapping to 0 would forget the failures.
    if (e.failures < UINT32_MAX) ++e.failures;
    // Attempts allowed before the lock was set may still fail after it; each such failure in the
    // window moves the lock's end later.
    if (e.failures >= kLoginMaxFailures) e.locked_until = now + seconds(kLoginLockSeconds);
  } else {
    e.window_start = now;
    e.failures = 1;
    e.locked_until.reset();
  }
}

void clear_login_failures(LoginThrottleTable& table, std::string_view client_ip) {
  const auto it = table.find(client_ip);
  // Removing the entry equals a count of zero, because a missing one is created that way.
  if (it != table.end()) table.erase(it);
}

void prune_stale_login_entries(LoginThrottleTable& table, MonoTime now) {
  // A lock outlasts the window it was set in, so an entry without a running
  // lock whose window is over starts from zero on its next use, exactly as
  // a missing entry does.
  std::erase_if(table, [&](const auto& entry) {
    const LoginThrottleEntry& e = entry.second;
    return (!e.locked_until || now >= *e.locked_until) && now - e.window_start >= seconds(kLoginWindowSeconds);
  });
}

bool login_throttle_allows(std::string_view client_ip) { return throttle_allows(login_table(), client_ip); }

void record_login_failure(std::string_view client_ip) { throttle_failure(login_table(), client_ip); }

std::string profile_throttle_key(std::string_view username) {
  // " Alice " and "alice" give the same key, so changing blanks or ASCII capitals does not open a
  // fresh count.
  return to_ascii_lower(trim_unicode_whitespace(username));
}

bool profile_login_allows(std::string_view username) {
  return throttle_allows(profile_login_table(), profile_throttle_key(username));
}

namespace {

// What the accounting needs of a log-in reply, read in place: the reply may
// carry a session token or a phrase, which must not be copied out.
struct LoginReplyFacts {
  bool object = false;  // the text is one JSON object
  bool has_error = false;
  std::optional<std::string> username;
};

// Walks the top-level members once and copies out nothing but the username. Any reading error
// returns the empty facts, dropping what was gathered so far.
LoginReplyFacts login_reply_facts(std::string_view reply) {
  json::Reader reader(reply);
  LoginReplyFacts facts;
  if (reader.peek() != '{' || !reader.enter_container()) return {};
  bool first = true;
  std::string_view key;
  for (;;) {
    const json::Reader::Step step = reader.next_member(first, key);
    if (step == json::Reader::Step::error) return {};
    if (step == json::Reader::Step::end) break;
    // The key's presence is enough; its value, even null, is not looked at.
    if (key == "error") facts.has_error = true;
    if (key == "username" && reader.peek() == '"') {
      std::string name;
      if (!reader.read_string(name)) return {};
      facts.username = std::move(name);
    } else if (!reader.skip_value()) {
      return {};
    }
  }
  if (!reader.finish()) return {};
  // Set last, after the reader has accepted the end of the text, so a reply that is cut off does
  // not count as an object.
  facts.object = true;
  return facts;
}

}  // namespace

void count_login_outcome(std::string_view client_ip, const std::optional<std::string>& tried_profile,
                         std::string_view reply) {
  const LoginReplyFacts facts = login_reply_facts(reply);
  if (facts.object && facts.has_error) {
    record_login_failure(client_ip);
    // Counted for the profile as well as the address, so guesses at one profile from many
    // addresses still add up.
    if (tried_profile) throttle_failure(profile_login_table(), profile_throttle_key(*tried_profile));
    return;
  }
  // The name in the reply wins over the one tried, which may be missing when the log-in did not go
  // by name.
  const std::optional<std::string>& profile = facts.username ? facts.username : tried_profile;
  if (!profile) return;
  const std::string key = profile_throttle_key(*profile);
  // Clears the profile's count alone. The address keeps its failures, so one good log-in does not
  // wipe those it made against other profiles.
  profile_login_table().with([&](LoginThrottleTable& t) { clear_login_failures(t, key); });
}

bool json_has_error_key(std::string_view reply) {
  const LoginReplyFacts facts = login_reply_facts(reply);
  return facts.object && facts.has_error;
}

bool public_read_only_allows(boost::beast::http::verb method, std::string_view path) {
  if (method != boost::beast::http::verb::get) return false;
  if (one_of(path, kReadOnlyExact)) return true;
  return std::any_of(kReadOnlyPrefixes.begin(), kReadOnlyPrefixes.end(),
                     [&](std::string_view prefix) { return path.starts_with(prefix); });
}

RpcResponse public_read_only_forbidden_response() {
  return json_error_response(http::status::forbidden,
                             "this RPC is running in public read-only mode; endpoint not allowed");
}

bool route_requires_json_body(std::string_view path) { return one_of(path, kJsonBodyPaths); }

bool route_uses_session(std::string_view path) { return one_of(path, kSessionPaths); }

bool route_stretches_key(std::string_view path) { return one_of(path, kKeyStretchPaths); }

bool has_json_content_type(const boost::beast::http::fields& headers) {
  const auto value = first_visible_header(headers, "content-type");
  if (!value) return false;
  std::string_view media = *value;
  // Parameters are cut off before trimming, so "application/json ; charset=utf-8" is accepted.
  if (const auto semicolon = media.find(';'); semicolon != std::string_view::npos) media = media.substr(0, semicolon);
  return to_ascii_lower(trim_blanks(media)) == "application/json";
}

// Says no only when a readable length exceeds the limit. A missing or unreadable one gives true,
// so this check alone does not bound the body.
bool content_length_within(const boost::beast::http::fields& headers, std::uint64_t limit) {
  const auto value = first_visible_header(headers, "content-length");
  if (!value) return true;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return true;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return true;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether n * 10 + d would pass UINT64_MAX without computing it. Such a length is
    // treated like an unreadable one.
    if (n > (UINT64_MAX - d) / 10) return true;
    n = n * 10 + d;
  }
  return n <= limit;
}

std::vector<std::string> loopback_host_names(std::string_view listen_addr, std::uint16_t port) {
  std::vector<std::string> hosts{to_ascii_lower(listen_addr)};
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    std::string host = fmt::format("{}:{}", name, port);
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

bool host_allowed(const boost::beast::http::fields& headers, const std::vector<std::string>& allowed_hosts) {
  const auto it = headers.find(boost::beast::http::field::host);
  if (it == headers.end()) return true;
  // Only the header is lowercased here, so the allowed names must be stored in lower case.
  const std::string host = to_ascii_lower(std::string_view(it->value().data(), it->value().size()));
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

bool origin_allowed(const boost::beast::http::fields& headers, const std::vector<std::string>& allowed_hosts) {
  const auto it = headers.find(boost::beast::http::field::origin);
  if (it == headers.end()) return true;
  const std::string origin = to_ascii_lower(std::string_view(it->value().data(), it->value().size()));
  constexpr std::string_view scheme = "http://";
  // Origins such as "null" or an https address stop here.
  if (!origin.starts_with(scheme)) return false;
  const std::string_view host = std::string_view(origin).substr(scheme.size());
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

RpcResponse body_read_error_response(BodyReadError error) {
  if (error == BodyReadError::limit_exceeded) {
    return json_error_response(http::status::payload_too_large, "request body exceeded limit");
  }
  if (error == BodyReadError::displaced) return json_error_response(http::status::service_unavailable, "server busy");
  return json_error_response(http::status::bad_request, "request body read failed");
}

}  // namespace qeln
