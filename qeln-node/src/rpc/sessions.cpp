#include "rpc/sessions.h"

#include <array>
#include <cstdint>
#include <limits>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/text.h"
#include "rpc/headers.h"
#include "rpc/locked_table.h"
#include "rpc/string_map.h"

namespace qeln {
namespace {

struct SessionTable : TextMap<ProfileSession> {
  // Counts the password changes; per profile (case-folded name), the count
  // at its latest change. Log-in tickets are read from the same count.
  SessionTicket changes = 0;
  TextMap<SessionTicket> changed_at;
};

LockedTable<SessionTable>& session_table() {
  static LockedTable<SessionTable> table;
  return table;
}

std::string folded_name(std::string_view username) { return to_ascii_lower(username); }

void wipe_session(ProfileSession& s) {
  secure_wipe(s.private_key);
  secure_wipe(s.session_token);
}

}  // namespace

ProfileSession& ProfileSession::operator=(const ProfileSession& other) {
  if (this != &other) {
    wipe_session(*this);
    session_token = other.session_token;
    username = other.username;
    wallet_address = other.wallet_address;
    public_key = other.public_key;
    private_key = other.private_key;
  }
  return *this;
}

ProfileSession& ProfileSession::operator=(ProfileSession&& other) noexcept {
  if (this != &other) {
    wipe_session(*this);
    session_token = std::move(other.session_token);
    username = std::move(other.username);
    wallet_address = std::move(other.wallet_address);
    public_key = std::move(other.public_key);
    private_key = std::move(other.private_key);
  }
  return *this;
}

ProfileSession::~ProfileSession() { wipe_session(*this); }

ProfileSession clone_profile_session(const ProfileSession& session) { return session; }

Result<ProfileSession> create_session(UnlockedProfile profile) {
  return create_session(std::move(profile), std::numeric_limits<SessionTicket>::max());
}

SessionTicket session_login_ticket() {
  SessionTicket ticket = 0;
  session_table().with([&](SessionTable& table) { ticket = table.changes; });
  return ticket;
}

Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket) {
  std::array<std::uint8_t, 32> raw{};
  random_bytes(raw);
  ProfileSession session;
  session.session_token = to_hex(raw);
  secure_wipe(raw.data(), raw.size());
  session.username = std::move(profile.username);
  session.wallet_address = std::move(profile.wallet_address);
  session.public_key = std::move(profile.public_key);
  session.private_key = std::move(profile.private_key);
  bool refused = false;
  const bool stored = session_table().with([&](SessionTable& table) {
    const auto changed = table.changed_at.find(folded_name(session.username));
    if (changed != table.changed_at.end() && changed->second > ticket) {
      refused = true;
      return;
    }
    table.insert_or_assign(session.session_token, session);
  });
  if (!stored) return std::unexpected(std::string("session store lock poisoned"));
  if (refused) return std::unexpected(std::string("profile password changed during log-in"));
  return session;
}

std::optional<std::string> session_token_header(const boost::beast::http::fields& headers) {
  const auto value = first_visible_header(headers, "x-qeln-session");
  if (!value) return std::nullopt;
  const std::string_view token = trim_whitespace(*value);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<ProfileSession> lookup_session(std::string_view token) {
  token = trim_whitespace(token);
  if (token.empty()) return std::nullopt;
  std::optional<ProfileSession> found;
  session_table().with([&](SessionTable& table) {
    const auto it = table.find(token);
    if (it != table.end()) found = it->second;
  });
  return found;
}

std::optional<ProfileSession> session_from_header(const boost::beast::http::fields& headers) {
  std::optional<std::string> token = session_token_header(headers);
  if (!token) return std::nullopt;
  auto session = lookup_session(*token);
  secure_wipe(*token);
  return session;
}

void remove_session(std::string_view token) {
  session_table().with([&](SessionTable& table) {
    const auto it = table.find(token);
    if (it != table.end()) table.erase(it);
  });
}

std::size_t end_other_profile_sessions(std::string_view username, std::string_view keep_token) {
  std::size_t ended = 0;
  session_table().with([&](SessionTable& table) {
    const std::string name = folded_name(username);
    table.changed_at.insert_or_assign(name, ++table.changes);
    for (auto it = table.begin(); it != table.end();) {
      if (it->first != keep_token && folded_name(it->second.username) == name) {
        it = table.erase(it);
        ++ended;
      } else {
        ++it;
      }
    }
  });
  return ended;
}

}  // namespace qeln
