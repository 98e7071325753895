#include "rpc/sessions.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <list>
#include <vector>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/sha256.h"
#include "ledger/text.h"
#include "rpc/headers.h"
#include "rpc/locked_table.h"
#include "rpc/string_map.h"

namespace qeln {
namespace {

std::string folded_name(std::string_view username) { return to_ascii_lower(username); }

using Keys = std::list<std::string>;

struct LiveSession {
  ProfileSession session;
  std::string profile;  // folded name
  SessionClock::time_point last_used;
  Keys::iterator in_all;      // place in SessionTable::by_use
  Keys::iterator in_profile;  // place in its profile's list
};

// Keyed by the SHA-256 of the token, so the table holds each token only
// inside its session. The key lists run from the session used longest ago
// to the one used last.
struct SessionTable {
  TextMap<LiveSession> sessions;
  Keys by_use;
  TextMap<Keys> by_profile;
  SessionLimits limits;
  // Counts the password changes; per profile (case-folded name), the count
  // at its latest change. Log-in tickets are read from the same count.
  SessionTicket changes = 0;
  TextMap<SessionTicket> changed_at;

  // Drops the session, which wipes its key and token.
  void end(TextMap<LiveSession>::iterator it) {
    LiveSession& live = it->second;
    by_use.erase(live.in_all);
    const auto list = by_profile.find(live.profile);
    list->second.erase(live.in_profile);
    if (list->second.empty()) by_profile.erase(list);
    sessions.erase(it);
  }

  void end(const std::string& key) { end(sessions.find(key)); }

  void touch(LiveSession& live, SessionClock::time_point now) {
    live.last_used = now;
    by_use.splice(by_use.end(), by_use, live.in_all);
    Keys& own = by_profile.find(live.profile)->second;
    own.splice(own.end(), own, live.in_profile);
  }

  void end_idle(SessionClock::time_point now) {
    if (limits.session_idle_timeout_seconds == 0) return;
    const auto idle = std::chrono::seconds(
        std::min<std::uint64_t>(limits.session_idle_timeout_seconds, std::numeric_limits<std::int32_t>::max()));
    while (!by_use.empty()) {
      const auto oldest = sessions.find(by_use.front());
      if (now - oldest->second.last_used < idle) break;
      end(oldest);
    }
  }

  // Called once the idle sessions are gone, so every session left is in
  // use: only the profile's own sessions, used longest ago first, make room
  // for its new one (the log-in proved it is the owner's). False, with
  // nothing ended, when they cannot make room under the cap in all.
  bool insert(std::string key, ProfileSession session, SessionClock::time_point now) {
    if (const auto same = sessions.find(key); same != sessions.end()) end(same);
    std::string profile = folded_name(session.username);
    const auto per_profile = std::max<std::uint64_t>(limits.max_sessions_per_profile, 1);
    const auto in_all = std::max<std::uint64_t>(limits.max_sessions, 1);
    auto own = by_profile.find(profile);
    const std::size_t owned = own == by_profile.end() ? 0 : own->second.size();
    if (sessions.size() - owned >= in_all) return false;
    while (own != by_profile.end() && (own->second.size() >= per_profile || sessions.size() >= in_all)) {
      end(own->second.front());
      own = by_profile.find(profile);
    }
    Keys& mine = by_profile[profile];
    by_use.push_back(key);
    mine.push_back(key);
    LiveSession live{std::move(session), std::move(profile), now, std::prev(by_use.end()), std::prev(mine.end())};
    sessions.emplace(std::move(key), std::move(live));
    return true;
  }
};

LockedTable<SessionTable>& session_table() {
  static LockedTable<SessionTable> table;
  return table;
}

std::atomic<SessionClock::time_point (*)()> g_clock{nullptr};

SessionClock::time_point session_now() {
  const auto now = g_clock.load();
  return now != nullptr ? now() : SessionClock::now();
}

std::string table_key(std::string_view token) { return to_hex(sha256(token)); }

}  // namespace

ProfileSession clone_profile_session(const ProfileSession& session) {
  return ProfileSession{session.session_token.clone(), session.username, session.wallet_address,
                        session.public_key, session.private_key.clone()};
}

void set_session_limits(const SessionLimits& limits) {
  session_table().with([&](SessionTable& table) { table.limits = limits; });
}

void set_session_clock(SessionClock::time_point (*now)()) { g_clock.store(now); }

Result<ProfileSession> create_session(UnlockedProfile profile) {
  return create_session(std::move(profile), kNoSessionTicket);
}

bool session_room_for_new_profile() {
  bool room = false;
  session_table().with([&](SessionTable& table) {
    table.end_idle(session_now());
    room = table.sessions.size() < std::max<std::uint64_t>(table.limits.max_sessions, 1);
  });
  return room;
}

SessionTicket session_login_ticket() {
  SessionTicket ticket = 0;
  session_table().with([&](SessionTable& table) { ticket = table.changes; });
  return ticket;
}

Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket) {
  Secret raw = Secret::zeros(32);
  random_bytes(raw.bytes());
  ProfileSession session;
  session.session_token = to_hex_secret(raw.bytes());
  session.username = std::move(profile.username);
  session.wallet_address = std::move(profile.wallet_address);
  session.public_key = std::move(profile.public_key);
  session.private_key = std::move(profile.private_key);
  const std::string key = table_key(session.session_token.view());
  std::string_view refused;
  const bool stored = session_table().with([&](SessionTable& table) {
    const auto changed = table.changed_at.find(folded_name(session.username));
    if (changed != table.changed_at.end() && changed->second > ticket) {
      refused = "profile password changed during log-in";
      return;
    }
    const auto now = session_now();
    table.end_idle(now);
    if (!table.insert(key, clone_profile_session(session), now)) refused = kSessionTableFull;
  });
  if (!stored) return std::unexpected(std::string("session store lock poisoned"));
  if (!refused.empty()) return std::unexpected(std::string(refused));
  return session;
}

std::optional<Secret> session_token_header(const boost::beast::http::fields& headers) {
  const auto value = first_visible_header(headers, "x-qeln-session");
  if (!value) return std::nullopt;
  const std::string_view token = trim_whitespace(*value);
  if (token.empty()) return std::nullopt;
  return Secret(token);
}

std::optional<ProfileSession> lookup_session(std::string_view token) {
  token = trim_whitespace(token);
  if (token.empty()) return std::nullopt;
  const std::string key = table_key(token);
  std::optional<ProfileSession> found;
  session_table().with([&](SessionTable& table) {
    const auto now = session_now();
    table.end_idle(now);
    const auto it = table.sessions.find(key);
    if (it == table.sessions.end()) return;
    table.touch(it->second, now);
    found = clone_profile_session(it->second.session);
  });
  return found;
}

std::optional<ProfileSession> session_from_header(const boost::beast::http::fields& headers) {
  const std::optional<Secret> token = session_token_header(headers);
  if (!token) return std::nullopt;
  return lookup_session(token->view());
}

void remove_session(std::string_view token) {
  const std::string key = table_key(token);
  session_table().with([&](SessionTable& table) {
    const auto it = table.sessions.find(key);
    if (it != table.sessions.end()) table.end(it);
  });
}

std::size_t end_other_profile_sessions(std::string_view username, std::string_view keep_token) {
  std::size_t ended = 0;
  const std::string keep = table_key(keep_token);
  session_table().with([&](SessionTable& table) {
    const std::string name = folded_name(username);
    table.changed_at.insert_or_assign(name, ++table.changes);
    const auto own = table.by_profile.find(name);
    if (own == table.by_profile.end()) return;
    std::vector<std::string> others;
    for (const std::string& key : own->second) {
      if (key != keep) others.push_back(key);
    }
    for (const std::string& key : others) table.end(key);
    ended = others.size();
  });
  return ended;
}

}  // namespace qeln
