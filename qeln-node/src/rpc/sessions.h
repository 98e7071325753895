#pragma once
// Profile sessions: a random bearer token, sent back by the client in the
// `x-qeln-session` header, mapped in memory to an unlocked profile (private
// key included) so later requests can sign and mine for it. One process-wide
// table behind one lock, empty at start, never saved; sessions have no
// expiry and end by log-out, by a password change (the profile's other
// sessions) or with the process.

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"
#include "profile/login.h"

namespace qeln {

// One open session; the token and the key are secrets.
struct ProfileSession {
  Secret session_token;  // 64 lower-case hex characters
  std::string username;  // as stored
  std::string wallet_address;
  std::string public_key;
  Secret private_key;  // unlocked, hex
};

ProfileSession clone_profile_session(const ProfileSession& session);

// Opens a session for the profile under a fresh token from 32 random bytes;
// "session store lock poisoned" when the table is broken.
Result<ProfileSession> create_session(UnlockedProfile profile);

// Taken before a password log-in reads the profile file, so that a log-in
// still checking the old password when the password changes opens nothing.
using SessionTicket = std::uint64_t;
SessionTicket session_login_ticket();

// As above, but "profile password changed during log-in" when the profile's
// other sessions were ended (end_other_profile_sessions) after `ticket`.
Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket);

// The first `x-qeln-session` value when it is visible ASCII (tabs allowed),
// trimmed, and not empty.
std::optional<Secret> session_token_header(const boost::beast::http::fields& headers);

// A copy of the session of exactly this token (after trimming); none for an
// empty or unknown token or a broken table.
std::optional<ProfileSession> lookup_session(std::string_view token);

// session_token_header, then the session of that token.
std::optional<ProfileSession> session_from_header(const boost::beast::http::fields& headers);

// Ends the session of this token; an unknown token changes nothing.
void remove_session(std::string_view token);

// Ends every session of the profile named `username` (names compared as the
// profile store compares them) except the one of `keep_token`; returns how
// many ended. Called after a password change; log-ins holding an earlier
// ticket can no longer open a session for that profile.
std::size_t end_other_profile_sessions(std::string_view username, std::string_view keep_token);

}  // namespace qeln
