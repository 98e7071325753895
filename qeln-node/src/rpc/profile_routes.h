#pragma once
// The profile routes: sign-up and the three log-ins open a session; status,
// log-out, bundle export, key export, phrase export, password change and
// bundle import serve a profile once it exists. Each handler reads its body,
// calls one profile operation (which does its own locking and runs the key
// stretching outside the profile file's lock) and answers with a compact
// JSON text; every text in a reply is written as a JSON string. Their routes
// answer a log-in refused by a table full of other profiles' sessions in
// use with status 503.

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "profile/store.h"
#include "rpc/sessions.h"

namespace qeln {

// status, session_token, username, wallet_address, public_key and, when
// given, recovery_phrase (in that order).
std::string session_reply(const ProfileSession& session, const std::optional<Secret>& recovery_phrase = {});

std::string handle_profile_signup(const std::string& profile_path, std::string_view body,
                                  const ProfileOptions& options = {});
std::string handle_profile_login(const std::string& profile_path, std::string_view body,
                                 const ProfileOptions& options = {});
std::string handle_profile_recovery_login(const std::string& profile_path, std::string_view body,
                                          const ProfileOptions& options = {});
// The session reply with its members in ascending key order.
std::string handle_profile_private_key_login(const std::string& profile_path, std::string_view body,
                                             const ProfileOptions& options = {});

// logged_in, username, wallet_address, public_key (nulls without a session).
std::string handle_profile_status(const boost::beast::http::fields& headers);
// Ends the header's session, if any; always {"status":"ok"}.
std::string handle_profile_logout(const boost::beast::http::fields& headers);

// The session routes with a body answer "profile session required" first.
std::string handle_profile_export(const std::string& profile_path, const std::optional<ProfileSession>& session,
                                  std::string_view body, const ProfileOptions& options = {});
std::string handle_profile_export_key(const std::string& profile_path, const std::optional<ProfileSession>& session,
                                      std::string_view body, const ProfileOptions& options = {});
std::string handle_profile_export_recovery(const std::string& profile_path,
                                           const std::optional<ProfileSession>& session, std::string_view body);
// Ends the profile's other sessions once the password has changed.
std::string handle_profile_change_password(const std::string& profile_path,
                                           const std::optional<ProfileSession>& session, std::string_view body,
                                           const ProfileOptions& options = {});
std::string handle_profile_import(const std::string& profile_path, std::string_view body,
                                  const ProfileOptions& options = {});

}  // namespace qeln
