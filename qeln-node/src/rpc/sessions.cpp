#include "rpc/sessions.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <utility>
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
  std::uint64_t opened;       // SessionTable::opened at its log-in
  Keys::iterator in_all;      // place in SessionTable::by_use
  Keys::iterator in_profile;  // place in its profile's `all`
  // Place in its profile's `unused` until the session's first use.
  std::optional<Keys::iterator> in_unused;
};

// A profile with sessions nobody has used since their log-in, in the order
// they give way: the profile holding the most sessions first (a flood of
// log-ins into a few profiles ends its own before a lone fresh session of
// someone else), then the one whose oldest unused session was opened first.
struct Giver {
  std::size_t sessions;
  std::uint64_t oldest_unused;
  std::string profile;
  bool operator<(const Giver& other) const {
    if (sessions != other.sessions) return sessions > other.sessions;
    if (oldest_unused != other.oldest_unused) return oldest_unused < other.oldest_unused;
    return profile < other.profile;
  }
};
using Givers = std::set<Giver>;

struct ProfileSessions {
  Keys all;     // used longest ago first
  Keys unused;  // opened longest ago first
  std::optional<Givers::iterator> in_givers;
};

// Keyed by the SHA-256 of the token, so the table holds each token only
// inside its session. by_use runs from the session used longest ago to the
// one used last.
struct SessionTable {
  TextMap<LiveSession> sessions;
  Keys by_use;
  TextMap<ProfileSessions> by_profile;
  Givers givers;
  std::size_t unused = 0;  // sessions nobody has used since their log-in
  std::uint64_t opened = 0;
  std::size_t held = 0;  // places held for sign-ups under way
  SessionLimits limits;
  // Counts the password changes; per profile (case-folded name), the count
  // at its latest change. Log-in tickets are read from the same count.
  SessionTicket changes = 0;
  TextMap<SessionTicket> changed_at;

  // Puts the profile in its place among the givers after a change of its
  // sessions.
  void reorder(TextMap<ProfileSessions>::iterator entry) {
    ProfileSessions& own = entry->second;
    if (own.in_givers) givers.erase(*std::exchange(own.in_givers, std::nullopt));
    if (own.unused.empty()) return;
    const std::uint64_t oldest = sessions.find(own.unused.front())->second.opened;
    own.in_givers = givers.insert(Giver{own.all.size(), oldest, entry->first}).first;
  }

  // Drops the session, which wipes its key and token.
  void end(TextMap<LiveSession>::iterator it) {
    LiveSession& live = it->second;
    by_use.erase(live.in_all);
    const auto entry = by_profile.find(live.profile);
    ProfileSessions& own = entry->second;
    if (live.in_unused) {
      own.unused.erase(*live.in_unused);
      --unused;
    }
    own.all.erase(live.in_profile);
    sessions.erase(it);
    if (own.all.empty()) {
      if (own.in_givers) givers.erase(*own.in_givers);
      by_profile.erase(entry);
    } else {
      reorder(entry);
    }
  }

  void end(const std::string& key) { end(sessions.find(key)); }

  void touch(LiveSession& live, SessionClock::time_point now) {
    live.last_used = now;
    by_use.splice(by_use.end(), by_use, live.in_all);
    const auto entry = by_profile.find(live.profile);
    ProfileSessions& own = entry->second;
    own.all.splice(own.all.end(), own.all, live.in_profile);
    if (live.in_unused) {
      own.unused.erase(*live.in_unused);
      live.in_unused.reset();
      --unused;
      reorder(entry);
    }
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

  std::uint64_t cap_in_all() const { return std::max<std::uint64_t>(limits.max_sessions, 1); }
  std::size_t taken() const { return sessions.size() + held; }

  // Called once the idle sessions are gone. What never gives way to a new
  // session of the profile whose sessions are `own` (none for a profile
  // without any): the other profiles' sessions in use and the places held.
  bool room_possible(const ProfileSessions* own) const {
    std::size_t stays = sessions.size() - unused + held;
    if (own != nullptr) stays -= own->all.size() - own->unused.size();
    return stays < cap_in_all();
  }

  // Under the cap in all, given room_possible: the sessions unused since
  // their log-in end first (see Giver), then the profile's own, used
  // longest ago first.
  void make_room(const std::string& profile) {
    while (taken() >= cap_in_all()) {
      if (!givers.empty()) {
        end(by_profile.find(givers.begin()->profile)->second.unused.front());
        continue;
      }
      const auto own = by_profile.find(profile);
      if (own == by_profile.end()) return;
      end(own->second.all.front());
    }
  }

  // A session in use is never ended for another profile's log-in; at the
  // profile's own cap its own session used longest ago gives way (the
  // log-in proved it is the owner's). False, with nothing ended, when the
  // others' sessions in use leave no room under the cap in all.
  bool insert(std::string key, ProfileSession session, SessionClock::time_point now) {
    if (const auto same = sessions.find(key); same != sessions.end()) end(same);
    std::string profile = folded_name(session.username);
    const auto per_profile = std::max<std::uint64_t>(limits.max_sessions_per_profile, 1);
    auto own = by_profile.find(profile);
    if (!room_possible(own == by_profile.end() ? nullptr : &own->second)) return false;
    while (own != by_profile.end() && own->second.all.size() >= per_profile) {
      end(own->second.all.front());
      own = by_profile.find(profile);
    }
    make_room(profile);
    const auto entry = by_profile.try_emplace(profile).first;
    ProfileSessions& mine = entry->second;
    by_use.push_back(key);
    mine.all.push_back(key);
    mine.unused.push_back(key);
    ++unused;
    LiveSession live{std::move(session), std::move(profile),        now, opened++, std::prev(by_use.end()),
                     std::prev(mine.all.end()), std::prev(mine.unused.end())};
    sessions.emplace(std::move(key), std::move(live));
    reorder(entry);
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

// `from_place`: the session takes a place held for it, which the cap in
// all already counts.
Result<ProfileSession> open_session(UnlockedProfile profile, SessionTicket ticket, bool from_place) {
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
    if (from_place) --table.held;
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

SessionPlace::SessionPlace(SessionPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}

SessionPlace& SessionPlace::operator=(SessionPlace&& other) noexcept {
  if (this != &other) {
    give_back();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

SessionPlace::~SessionPlace() { give_back(); }

void SessionPlace::give_back() {
  if (!std::exchange(held_, false)) return;
  session_table().with([](SessionTable& table) { --table.held; });
}

Result<SessionPlace> hold_session_place() {
  bool held = false;
  const bool usable = session_table().with([&](SessionTable& table) {
    table.end_idle(session_now());
    if (!table.room_possible(nullptr)) return;
    table.make_room(std::string());
    ++table.held;
    held = true;
  });
  if (!usable) return std::unexpected(std::string("session store lock poisoned"));
  if (!held) return std::unexpected(std::string(kSessionTableFull));
  SessionPlace place;
  place.held_ = true;
  return place;
}

SessionTicket session_login_ticket() {
  SessionTicket ticket = 0;
  session_table().with([&](SessionTable& table) { ticket = table.changes; });
  return ticket;
}

Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket) {
  return open_session(std::move(profile), ticket, false);
}

Result<ProfileSession> create_session(UnlockedProfile profile, SessionPlace place) {
  return open_session(std::move(profile), kNoSessionTicket, std::exchange(place.held_, false));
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
    for (const std::string& key : own->second.all) {
      if (key != keep) others.push_back(key);
    }
    for (const std::string& key : others) table.end(key);
    ended = others.size();
  });
  return ended;
}

}  // namespace qeln
