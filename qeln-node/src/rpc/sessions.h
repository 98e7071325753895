#pragma once
// Profile sessions: a random bearer token, sent back by the client in the
// `x-qeln-session` header, mapped in memory to an unlocked profile (private
// key included) so later requests can sign and mine for it. One process-wide
// table behind one lock, empty at start, never saved. A session ends by
// log-out, by a password change (the profile's other sessions), when unused
// for the idle time, when a new one would pass a cap, or with the process;
// its key and token are wiped as it ends. At a profile's cap its session
// used longest ago ends; at the cap in all, that of the profile holding the
// most sessions from the address that opened the most, so that nobody's
// log-ins to profiles of their own end a session someone else uses.

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"
#include "profile/login.h"
#include "runtime/config.h"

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

// The caps and idle time in force (SessionLimits' defaults until set; caps
// below 1 count as 1). Set at start-up; sessions beyond new caps end at the
// next log-in.
void set_session_limits(const SessionLimits& limits);

// The clock idle time is measured on; nullptr restores the steady clock.
// For tests.
using SessionClock = std::chrono::steady_clock;
void set_session_clock(SessionClock::time_point (*now)());

// Opens a session for the profile under a fresh token from 32 random bytes,
// first ending the sessions idle too long, then the profile's session used
// longest ago when it has max_sessions_per_profile, then at max_sessions
// the session used longest ago of the profile that holds the most sessions
// opened from the address that opened the most (ties: the group that opened
// one last); "session store lock poisoned" when the table is broken.
Result<ProfileSession> create_session(UnlockedProfile profile);

// Taken before a password log-in reads the profile file, so that a log-in
// still checking the old password when the password changes opens nothing.
using SessionTicket = std::uint64_t;
SessionTicket session_login_ticket();

// As above, but "profile password changed during log-in" when the profile's
// other sessions were ended (end_other_profile_sessions) after `ticket`.
Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket);
// The same, opened by the client at `client_ip` (the overloads above open
// theirs from the empty address).
Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket, std::string_view client_ip);
inline constexpr SessionTicket kNoSessionTicket = std::numeric_limits<SessionTicket>::max();

// The first `x-qeln-session` value when it is visible ASCII (tabs allowed),
// trimmed, and not empty.
std::optional<Secret> session_token_header(const boost::beast::http::fields& headers);

// A copy of the session of exactly this token (after trimming), which counts
// as a use; none for an empty or unknown token, a session idle too long
// (ended now) or a broken table.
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
