#include "rpc/sessions.h"

#include <array>
#include <cstdint>
#include <limits>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/sha256.h"
#include "ledger/text.h"
#include "rpc/headers.h"
#include "rpc/locked_table.h"
#include "rpc/string_map.h"

namespace qeln {
namespace {

// Keyed by the SHA-256 of the token, so the table holds each token only
// inside its session.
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

std::string table_key(std::string_view token) { return to_hex(sha256(token)); }

}  // namespace

ProfileSession clone_profile_session(const ProfileSession& session) {
  return ProfileSession{session.session_token.clone(), session.username, session.wallet_address,
                        session.public_key, session.private_key.clone()};
}

Result<ProfileSession> create_session(UnlockedProfile profile) {
  return create_session(std::move(profile), std::numeric_limits<SessionTicket>::max());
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
  bool refused = false;
  const bool stored = session_table().with([&](SessionTable& table) {
    const auto changed = table.changed_at.find(folded_name(session.username));
    if (changed != table.changed_at.end() && changed->second > ticket) {
      refused = true;
      return;
    }
    table.insert_or_assign(key, clone_profile_session(session));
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
    const auto it = table.find(key);
    if (it != table.end()) found = clone_profile_session(it->second);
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
    const auto it = table.find(key);
    if (it != table.end()) table.erase(it);
  });
}

std::size_t end_other_profile_sessions(std::string_view username, std::string_view keep_token) {
  std::size_t ended = 0;
  const std::string keep = table_key(keep_token);
  session_table().with([&](SessionTable& table) {
    const std::string name = folded_name(username);
    table.changed_at.insert_or_assign(name, ++table.changes);
    for (auto it = table.begin(); it != table.end();) {
      if (it->first != keep && folded_name(it->second.username) == name) {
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
