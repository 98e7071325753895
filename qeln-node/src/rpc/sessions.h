#pragma once
// Profile sessions: a random bearer token, sent back by the client in the
// `x-qeln-session` header, mapped in memory to an unlocked profile (private
// key included) so later requests can sign and mine for it. One process-wide
// table behind one lock, empty at start, never saved. A session ends by
// log-out, by a password change (the profile's other sessions), when unused
// for the idle time, when a new one would pass a cap, or with the process;
// its key and token are wiped as it ends. A session used within the idle
// time is never ended for another profile's log-in: at a profile's cap the
// profile's own session used longest ago gives way to its new one; at the
// cap in all, a session nobody has used since its log-in gives way first
// (of the profile holding the most sessions, then opened longest ago: a
// flood of log-ins that are never used ends its own, not someone's fresh
// log-in before its first use), then the profile's own used longest ago,
// and a log-in that only other profiles' sessions in use stand in the way
// of is refused.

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

// The refusal of a log-in while the table is full of other profiles'
// sessions in use.
inline constexpr std::string_view kSessionTableFull = "too many active sessions";

// Opens a session for the profile under a fresh token from 32 random bytes,
// first ending the sessions idle too long, then the profile's own sessions
// used longest ago while it holds max_sessions_per_profile, then, while the
// table holds max_sessions, the sessions unused since their log-in and the
// profile's own (as above); kSessionTableFull, ending nothing, when the
// other profiles' sessions in use (and places held) alone fill
// max_sessions; "session store lock poisoned" when the table is broken.
Result<ProfileSession> create_session(UnlockedProfile profile);

// A place in the table held for a sign-up while its keys are stretched:
// counted against max_sessions and given to no one else, so the profile it
// then makes, whose recovery phrase only its reply shows, finds its session.
// Given back when dropped unused.
class SessionPlace {
 public:
  SessionPlace(SessionPlace&& other) noexcept;
  SessionPlace& operator=(SessionPlace&& other) noexcept;
  ~SessionPlace();

 private:
  SessionPlace() = default;
  void give_back();
  bool held_ = false;
  friend Result<SessionPlace> hold_session_place();
  friend Result<ProfileSession> create_session(UnlockedProfile profile, SessionPlace place);
};

// Holds a place for a profile that has no session yet, making room as
// create_session does; kSessionTableFull when the sessions in use and the
// places held fill max_sessions, "session store lock poisoned" when the
// table is broken.
Result<SessionPlace> hold_session_place();

// Opens the session in the place held for it.
Result<ProfileSession> create_session(UnlockedProfile profile, SessionPlace place);

// Taken before a password log-in reads the profile file, so that a log-in
// still checking the old password when the password changes opens nothing.
using SessionTicket = std::uint64_t;
SessionTicket session_login_ticket();

// As above, but "profile password changed during log-in" when the profile's
// other sessions were ended (end_other_profile_sessions) after `ticket`.
Result<ProfileSession> create_session(UnlockedProfile profile, SessionTicket ticket);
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
