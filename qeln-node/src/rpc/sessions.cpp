#include "rpc/sessions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <list>
#include <set>
#include <tuple>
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
  std::string origin;   // the client address that opened it
  SessionClock::time_point last_used;
  Keys::iterator in_all;      // place in SessionTable::by_use
  Keys::iterator in_profile;  // place in its profile's list
  Keys::iterator in_origin;   // place in its profile's list at its origin
};

// Groups of sessions rank by size, then by the latest session opened in
// them (a count of openings), then by name.
using Rank = std::tuple<std::size_t, std::uint64_t, std::string>;

// One profile's sessions opened from one address.
struct Group {
  Keys keys;  // from the one used longest ago to the one used last
  std::uint64_t last_opened = 0;
};

// The sessions opened from one client address, by profile.
struct Origin {
  std::size_t count = 0;
  std::uint64_t last_opened = 0;
  TextMap<Group> profiles;
  std::set<Rank> ranked;
};

// Keyed by the SHA-256 of the token, so the table holds each token only
// inside its session. The key lists run from the session used longest ago
// to the one used last.
struct SessionTable {
  TextMap<LiveSession> sessions;
  Keys by_use;
  TextMap<Keys> by_profile;
  TextMap<Origin> origins;
  std::set<Rank> ranked_origins;
  std::uint64_t opened = 0;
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
    const auto origin = origins.find(live.origin);
    Origin& o = origin->second;
    ranked_origins.erase(Rank{o.count, o.last_opened, live.origin});
    const auto group = o.profiles.find(live.profile);
    o.ranked.erase(Rank{group->second.keys.size(), group->second.last_opened, live.profile});
    group->second.keys.erase(live.in_origin);
    if (group->second.keys.empty()) {
      o.profiles.erase(group);
    } else {
      o.ranked.insert(Rank{group->second.keys.size(), group->second.last_opened, live.profile});
    }
    if (--o.count == 0) {
      origins.erase(origin);
    } else {
      ranked_origins.insert(Rank{o.count, o.last_opened, live.origin});
    }
    sessions.erase(it);
  }

  void end(const std::string& key) { end(sessions.find(key)); }

  void touch(LiveSession& live, SessionClock::time_point now) {
    live.last_used = now;
    by_use.splice(by_use.end(), by_use, live.in_all);
    Keys& own = by_profile.find(live.profile)->second;
    own.splice(own.end(), own, live.in_profile);
    Keys& here = origins.find(live.origin)->second.profiles.find(live.profile)->second.keys;
    here.splice(here.end(), here, live.in_origin);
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

  // The session that makes room when the cap in all is reached: of the
  // address that opened the most sessions, the profile holding the most of
  // them there, its session used longest ago. So the sessions of whoever
  // logs in most end first, and a session in use survives log-ins to other
  // profiles; ties go to the group that opened a session last, so that a
  // burst of log-ins ends its own sessions before older ones.
  std::string session_for_room() const {
    const std::string& address = std::get<2>(*ranked_origins.rbegin());
    const Origin& o = origins.find(address)->second;
    const std::string& profile = std::get<2>(*o.ranked.rbegin());
    return o.profiles.find(profile)->second.keys.front();
  }

  void insert(std::string key, ProfileSession session, std::string_view origin, SessionClock::time_point now) {
    if (const auto same = sessions.find(key); same != sessions.end()) end(same);
    std::string profile = folded_name(session.username);
    const auto per_profile = std::max<std::uint64_t>(limits.max_sessions_per_profile, 1);
    for (auto own = by_profile.find(profile); own != by_profile.end() && own->second.size() >= per_profile;
         own = by_profile.find(profile)) {
      end(own->second.front());
    }
    while (!sessions.empty() && sessions.size() >= std::max<std::uint64_t>(limits.max_sessions, 1)) {
      end(session_for_room());
    }
    const std::uint64_t order = ++opened;
    Keys& mine = by_profile[profile];
    by_use.push_back(key);
    mine.push_back(key);
    auto [at, fresh] = origins.try_emplace(std::string(origin));
    Origin& o = at->second;
    if (!fresh) ranked_origins.erase(Rank{o.count, o.last_opened, at->first});
    Group& group = o.profiles[profile];
    if (!group.keys.empty()) o.ranked.erase(Rank{group.keys.size(), group.last_opened, profile});
    group.keys.push_back(key);
    group.last_opened = order;
    o.ranked.insert(Rank{group.keys.size(), group.last_opened, profile});
    ++o.count;
    o.last_opened = order;
    ranked_origins.insert(Rank{o.count, o.last_opened, at->first});
    LiveSession live{std::move(session),      std::move(profile),         at->first,
                     now,                     std::prev(by_use.end()),    std::prev(mine.end()),
                     std::prev(group.keys.end())};
    sessions.emplace(std::move(key), std::move(live));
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

SessionTicket session_login_ticket() {
  SessionTicket ticket = 0;
  session_table().with([&](SessionTable& table) { ticket = table.changes; });
  return ticket;
}

Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket) {
  return create_session(std::move(profile), ticket, std::string_view());
}

Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket, std::string_view client_ip) {
  Secret raw = Secret::zeros(32);
  random_bytes(raw.bytes());
  ProfileSession session;
  session.session_token = to_hex_secret(raw.bytes());
  session.username = std::move(profile.username);
  session.wallet_address = std::move(profile.wallet_address);
  session.public_key = std::move(profile.public_key);
  session.private_key = std::move(profile.private_key);
  const std::string key = table_key(session.session_token.view());
  bool refused = false;
  const bool stored = session_table().with([&](SessionTable& table) {
    const auto changed = table.changed_at.find(folded_name(session.username));
    if (changed != table.changed_at.end() && changed->second > ticket) {
      refused = true;
      return;
    }
    const auto now = session_now();
    table.end_idle(now);
    table.insert(key, clone_profile_session(session), client_ip, now);
  });
  if (!stored) return std::unexpected(std::string("session store lock poisoned"));
  if (refused) return std::unexpected(std::string("profile password changed during log-in"));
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
