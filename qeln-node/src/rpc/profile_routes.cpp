/*
 * Turns profile requests into operations on the profile file and JSON replies. A handler reads its
 * record from the body, calls the profile code and, where that unlocks a profile, opens a session
 * whose token goes into the reply. Handlers report failure as an error text, not as a status; the
 * wrappers near the end choose the HTTP status, count log-in outcomes and add the cache header.
 * They recognise a full session table by comparing that text, so its wording is part of the
 * contract between the two layers. The export and password-change handlers take the username from
 * the session and still ask for the password.
 */
#include "rpc/profile_routes.h"

#include <array>

#include "ledger/json.h"
#include "ledger/text.h"
#include "profile/bundle.h"
#include "profile/login.h"
#include "profile/password.h"
#include "rpc/guards.h"
#include "rpc/profile_bodies.h"
#include "rpc/replies.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"

namespace qeln {
namespace {

// Sent as an error text by the handlers themselves, because their rows use
// RouteSession::from_header, which lets a request without a session through.
constexpr std::string_view kSessionRequired = "profile session required";

// Opens the session and writes its reply; the session table's error as an
// error body.
std::string open_session(UnlockedProfile profile) {
  // Used by the recovery log-in and the bundle import, which take no ticket before their checks.
  auto session = create_session(std::move(profile), kNoSessionTicket);
  if (!session) return error_body(session.error());
  return session_reply(*session);
}

// The ticket must come from before the password check. One taken here would be newer than a
// password change that landed during the check, and the change would go unnoticed.
std::string open_session(UnlockedProfile profile, SessionTicket ticket) {
  auto session = create_session(std::move(profile), ticket);
  if (!session) return error_body(session.error());
  return session_reply(*session);
}

// The view points into the caller's text, which must outlive it. Absent stays absent, but an empty
// text becomes an empty view, not nullopt.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The same for a secret, handing on a view so that no second copy of it is made here.
std::optional<std::string_view> optional_view(const std::optional<Secret>& secret) {
  if (!secret) return std::nullopt;
  return secret->view();
}

// The reply records, members in reply order (some replies are sorted by key).
constexpr unsigned kLeftOutWhenAbsent = json::omit_empty;

// The members are views into a session and a phrase owned elsewhere, so the record has to be
// written out while both still exist. The phrase is dropped from the reply when absent, not
// written as null.
struct SessionReply {
  std::string_view status = "ok";
  std::string_view session_token;
  std::string_view username;
  std::string_view wallet_address;
  std::string_view public_key;
  std::optional<std::string_view> recovery_phrase;
};
constexpr auto describe(json::Tag<SessionReply>) {
  using R = SessionReply;
  // The order of the fields here, not that of the struct, is the order in the reply.
  return json::record<R>("SessionReply", json::field("status", &R::status),
                         json::field("session_token", &R::session_token), json::field("username", &R::username),
                         json::field("wallet_address", &R::wallet_address), json::field("public_key", &R::public_key),
                         json::field("recovery_phrase", &R::recovery_phrase, kLeftOutWhenAbsent));
}

// The session reply with its members sorted by key.
struct KeyLoginReply {
  // It holds the same members as SessionReply and is a separate record for its order alone: this
  // one starts with public_key, the other with status.
  std::string_view public_key;
  std::optional<std::string_view> recovery_phrase;
  std::string_view session_token;
  std::string_view status = "ok";
  std::string_view username;
  std::string_view wallet_address;
};
constexpr auto describe(json::Tag<KeyLoginReply>) {
  using R = KeyLoginReply;
  return json::record<R>("KeyLoginReply", json::field("public_key", &R::public_key),
                         json::field("recovery_phrase", &R::recovery_phrase, kLeftOutWhenAbsent),
                         json::field("session_token", &R::session_token), json::field("status", &R::status),
                         json::field("username", &R::username), json::field("wallet_address", &R::wallet_address));
}

// Without a session the three texts are nulls.
struct ProfileStatusReply {
  // The defaults form the complete logged-out reply, which is why handle_profile_status can send
  // an untouched record. The texts lack kLeftOutWhenAbsent, so their members stay in the reply.
  bool logged_in = false;
  std::optional<std::string_view> username;
  std::optional<std::string_view> wallet_address;
  std::optional<std::string_view> public_key;
};
constexpr auto describe(json::Tag<ProfileStatusReply>) {
  using R = ProfileStatusReply;
  return json::record<R>("ProfileStatusReply", json::field("logged_in", &R::logged_in),
                         json::field("username", &R::username), json::field("wallet_address", &R::wallet_address),
                         json::field("public_key", &R::public_key));
}

struct OkReply {
  std::string_view status = "ok";
};
constexpr auto describe(json::Tag<OkReply>) { return json::record<OkReply>("OkReply", json::field("status", &OkReply::status)); }

// Sorted by key.
struct BundleExportReply {
  // The same bundle twice, as a JSON value and as text; the import route takes either form back.
  // handle_profile_export fills the two by position, so they must stay first and in this order.
  json::Value bundle;
  std::string bundle_json;
  std::string_view status = "ok";
};
constexpr auto describe(json::Tag<BundleExportReply>) {
  using R = BundleExportReply;
  return json::record<R>("BundleExportReply", json::field("bundle", &R::bundle),
                         json::field("bundle_json", &R::bundle_json), json::field("status", &R::status));
}

struct KeyExportReply {
  std::string_view status = "ok";
  // A view into the unlocked profile, which must live until the reply is written.
  std::string_view private_key;
};
constexpr auto describe(json::Tag<KeyExportReply>) {
  return json::record<KeyExportReply>("KeyExportReply", json::field("status", &KeyExportReply::status),
                                      json::field("private_key", &KeyExportReply::private_key));
}

// Sorted by key.
struct PhraseExportReply {
  std::string_view recovery_phrase;
  // This reply reports success as a boolean where its neighbours have a status text.
  bool success = true;
};
constexpr auto describe(json::Tag<PhraseExportReply>) {
  return json::record<PhraseExportReply>("PhraseExportReply",
                                         json::field("recovery_phrase", &PhraseExportReply::recovery_phrase),
                                         json::field("success", &PhraseExportReply::success));
}

}  // namespace

// The record lives just for this call: its views into session and recovery_phrase are turned into
// an owned string before returning, so callers may pass locals. An absent phrase leaves the member
// out; signup passes the phrase it has just created.
std::string session_reply(const ProfileSession& session, const std::optional<Secret>& recovery_phrase) {
  return secret_reply_text(SessionReply{.session_token = session.session_token.view(),
                                        .username = session.username,
                                        .wallet_address = session.wallet_address,
                                        .public_key = session.public_key,
                                        .recovery_phrase = optional_view(recovery_phrase)});
}

std::string handle_profile_signup(const std::string& profile_path, std::string_view body,
                                  const ProfileOptions& options) {
  // The body is read before a place is held, so a malformed request never takes one from the
  // session table.
  const auto request = read_request_body<ProfileSignupRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // The session's place is taken before the profile is made: its recovery
  // phrase is in this reply only.
  auto place = hold_session_place();
  if (!place) return error_body(place.error());
  // The username loses its surrounding whitespace, the password is passed exactly as sent: " ana "
  // signs up as "ana", while a password with a trailing space keeps it.
  auto created = signup_profile(profile_path, trim_unicode_whitespace(request->username), request->password.view(),
                                options);
  if (!created) return error_body(created.error());
  // The held place is handed over here. When signup_profile fails, the return above drops the
  // local that holds it instead.
  auto session = create_session(std::move(created->profile), std::move(*place));
  if (!session) return error_body(session.error());
  // Moving the profile out of created left its recovery_phrase in place, so it can still be read
  // here.
  return session_reply(*session, created->recovery_phrase);
}

std::string handle_profile_login(const std::string& profile_path, std::string_view body,
                                 const ProfileOptions& options) {
  const auto request = read_request_body<ProfileLoginRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // A password change landing while this log-in checks the old password
  // ends the profile's other sessions; this one must not open after it.
  const SessionTicket ticket = session_login_ticket();
  // The username is trimmed as at signup, so the same typed name leads to the same profile.
  auto unlocked =
      login_profile(profile_path, trim_unicode_whitespace(request->username), request->password.view(), options);
  if (!unlocked) return error_body(unlocked.error());
  return open_session(std::move(*unlocked), ticket);
}

std::string handle_profile_recovery_login(const std::string& profile_path, std::string_view body,
                                          const ProfileOptions& options) {
  const auto request = read_request_body<ProfileRecoveryLoginRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // The phrase alone finds and unlocks the profile; username and password are looked at afterwards
  // and can merely refuse the log-in.
  auto unlocked = recover_profile_by_phrase(profile_path, request->recovery_phrase.view(), options);
  if (!unlocked) {
    // This failure gets its own reply with a hint to log in by private key; the other kinds pass
    // on their own message.
    if (unlocked.error().kind == ProfileErrorKind::phrase_not_recognized) {
      return error_message_body("recovery phrase not recognized",
                             "Bu recovery phrase bu node profilinde bulunamadi. Private Key login ile geri "
                                "yukleme yapabilirsiniz.");
    }
    return error_body(unlocked.error().message);
  }
  // The username is a cross-check, not a rename. With a stored name "ana", the values " ANA ",
  // blank and absent all pass, while "ben" is refused. Case is ignored for ASCII letters only.
  if (request->username) {
    const std::string_view wanted = trim_unicode_whitespace(*request->username);
    if (!wanted.empty() && !equals_ignore_ascii_case(wanted, unlocked->username)) {
      return error_message_body("profile username mismatch",
                             "Recovery phrase mevcut profille eslesiyor. Farkli bir local label icin Private "
                                "Key login kullanin.");
    }
  }
  // The password is only checked for its length; the stored one stays.
  if (request->password && !request->password->empty() && request->password->size() < 4) {
    return error_body("password must be at least 4 characters");
  }
  // The session is opened last, so a refused username or password leaves none behind.
  return open_session(std::move(*unlocked));
}

std::string handle_profile_private_key_login(const std::string& profile_path, std::string_view body,
                                             const ProfileOptions& options) {
  const auto request = read_request_body<ProfilePrivateKeyLoginRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // Absent username and password are passed on as nullopt, which leaves import_profile_private_key
  // able to tell "not given" from "given but empty".
  auto imported = import_profile_private_key(profile_path, request->private_key.view(),
                                             optional_view(request->username), optional_view(request->password),
                                             options);
  if (!imported) return error_body(imported.error());
  // open_session is not used here because this reply has its own member order and may carry a
  // recovery phrase.
  auto session = create_session(std::move(imported->profile), kNoSessionTicket);
  if (!session) return error_body(session.error());
  // Only the profile was moved out of imported; its recovery_phrase is still there, and the member
  // is left out when there is none.
  return secret_reply_text(KeyLoginReply{.public_key = session->public_key,
                                         .recovery_phrase = optional_view(imported->recovery_phrase),
                                         .session_token = session->session_token.view(),
                                         .username = session->username,
                                         .wallet_address = session->wallet_address});
}

std::string handle_profile_status(const boost::beast::http::fields& headers) {
  // The session is looked up here because the route's row asks for none. A missing or unknown
  // session is a normal answer with logged_in false, not an error.
  const std::optional<ProfileSession> session = session_from_header(headers);
  if (!session) return json::to_json(ProfileStatusReply{});
  return json::to_json(ProfileStatusReply{true, session->username, session->wallet_address, session->public_key});
}

std::string handle_profile_logout(const boost::beast::http::fields& headers) {
  // The reply is the same with no token, an unknown one or a live one, so logging out twice gives
  // ok both times.
  if (const auto token = session_token_header(headers)) remove_session(token->view());
  return json::to_json(OkReply{});
}

std::string handle_profile_export(const std::string& profile_path, const std::optional<ProfileSession>& session,
                                  std::string_view body, const ProfileOptions& options) {
  // Checked before the body is read, so without a session the answer is the same whatever was
  // sent.
  if (!session) return error_body(kSessionRequired);
  const auto request = read_request_body<ProfileExportRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // The name comes from the session and the body has no username, so a session can export no
  // profile but its own. Holding the token is not enough: the password is needed too.
  const auto bundle = export_profile_bundle(profile_path, session->username, request->password.view(), options);
  if (!bundle) return error_body(bundle.error());
  return json::to_json(BundleExportReply{serialize_profile_bundle(*bundle), profile_bundle_to_json_text(*bundle)});
}

std::string handle_profile_export_key(const std::string& profile_path, const std::optional<ProfileSession>& session,
                                      std::string_view body, const ProfileOptions& options) {
  if (!session) return error_body(kSessionRequired);
  const auto request = read_request_body<ProfileExportKeyRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // A full log-in: the key comes from the file, not from the session.
  const auto unlocked = login_profile(profile_path, session->username, request->password.view(), options);
  if (!unlocked) return error_body(unlocked.error());
  // The key is written into the reply while unlocked still owns it.
  return secret_reply_text(KeyExportReply{.private_key = unlocked->private_key.view()});
}

std::string handle_profile_export_recovery(const std::string& profile_path,
                                           const std::optional<ProfileSession>& session, std::string_view body) {
  if (!session) return error_body(kSessionRequired);
  const auto request = read_request_body<ProfileExportRecoveryRequest>(body);
  if (!request) return invalid_json_body(request.error());
  auto phrase = export_recovery_phrase(profile_path, session->username, request->password.view());
  // A profile for which no phrase is available gets a hint to export the private key instead;
  // other failures keep their own message.
  if (!phrase) {
    if (phrase.error().kind == ProfileErrorKind::phrase_not_available) {
      return error_message_body(
          "recovery phrase not available",
          "Bu eski profil icin recovery phrase olusturulmamis. Private key export ile yedek alabilirsiniz.");
    }
    return error_body(phrase.error().message);
  }
  return secret_reply_text(PhraseExportReply{phrase->view()});
}

std::string handle_profile_change_password(const std::string& profile_path,
                                           const std::optional<ProfileSession>& session, std::string_view body,
                                           const ProfileOptions& options) {
  if (!session) return error_body(kSessionRequired);
  const auto request = read_request_body<ProfileChangePasswordRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // A failed change returns before the sessions are touched, so a wrong old password logs nobody
  // out.
  if (auto changed = change_profile_password(profile_path, session->username, request->old_password.view(),
                                             request->new_password.view(), options);
      !changed) {
    return error_body(changed.error());
  }
  // Whoever learnt the old password keeps no session past the change.
  end_other_profile_sessions(session->username, session->session_token.view());
  return json::to_json(OkReply{});
}

std::string handle_profile_import(const std::string& profile_path, std::string_view body,
                                  const ProfileOptions& options) {
  const auto request = read_request_body<ProfileImportRequest>(body);
  if (!request) return invalid_json_body(request.error());
  // Copied because request is const. A bundle given as an object is used as it is, and bundle_json
  // is then not even parsed, so a broken text beside it does no harm. With neither member the
  // reply is "bundle is required".
  std::optional<EncryptedProfileBundle> bundle = request->bundle;
  if (!bundle) {
    if (!request->bundle_json) return error_body("bundle is required");
    auto parsed = parse_profile_bundle(*request->bundle_json);
    if (!parsed) return error_body("bundle parse failed: " + parsed.error());
    bundle = std::move(*parsed);
  }
  // Both forms meet here as one bundle, and the password from the body has to open it before a
  // session is created.
  auto unlocked = import_profile_bundle(profile_path, *bundle, request->password.view(), options);
  if (!unlocked) return error_body(unlocked.error());
  return open_session(std::move(*unlocked));
}

namespace {

// These overloads let tried_profile treat the three log-in records alike: the name is a plain
// string in one and optional in the others, and present has an overload for both.
const std::string& username_of(const ProfileLoginRequest& r) { return r.username; }
const std::optional<std::string>& username_of(const ProfileRecoveryLoginRequest& r) { return r.username; }
const std::optional<std::string>& username_of(const ProfilePrivateKeyLoginRequest& r) { return r.username; }

// A blank name counts as no name, so it is not looked up in the per-profile throttle.
std::optional<std::string> present(const std::string& name) {
  if (trim_unicode_whitespace(name).empty()) return std::nullopt;
  return name;
}
std::optional<std::string> present(const std::optional<std::string>& name) {
  return name ? present(*name) : std::nullopt;
}

// The profile a log-in request names, if any (the handler reads the body
// again and answers a body that does not read).
template <class Request>
std::optional<std::string> tried_profile(std::string_view body) {
  const auto request = read_request_body<Request>(body);
  // No error is raised for an unreadable body: the attempt simply names no profile.
  if (!request) return std::nullopt;
  return present(username_of(*request));
}

// The log-in routes: a profile that too many failed attempts aimed at is
// refused before its key is stretched; the outcome is counted for the
// throttle (an `error` member is a failure) and, like every reply with a
// session token, never stored by a cache.
RpcResponse no_store_error(http::status status, std::string_view message) {
  RpcResponse refused = json_error_response(status, message);
  // Set here so that the refusal carries it by itself; for rows with secret_body the pipeline sets
  // the same value again.
  refused.set(http::field::cache_control, "no-store");
  return refused;
}

// Compares the whole body, so it works only while the handlers pass create_session's error through
// error_body unchanged. With a prefix added, a full table would look like a failed log-in and be
// counted as one.
bool session_table_full(std::string_view reply) { return reply == error_body(kSessionTableFull); }

// A reply of a route that opens a session; a table full of sessions in use
// is the server's state, not the request's fault: 503.
RouteReply opened_session_reply(std::string reply) {
  if (session_table_full(reply)) return no_store_error(http::status::service_unavailable, kSessionTableFull);
  return no_store_reply(std::move(reply));
}

// Request must be the record that handler itself reads, otherwise the name checked here could
// differ from the one logged in. The order is fixed: find the name, ask the throttle, run the
// handler, count its outcome.
template <class Request>
RouteReply counted_login(RouteInput& in,
                         std::string (*handler)(const std::string&, std::string_view, const ProfileOptions&)) {
  const std::optional<std::string> tried = tried_profile<Request>(in.body.view());
  // A recovery or private-key log-in may name no profile; this check is then skipped, and the
  // route's guard by client address is the one that applies.
  if (tried && !profile_login_allows(*tried)) {
    return no_store_error(http::status::too_many_requests, "login temporarily throttled");
  }
  std::string reply = handler(in.context.profile_path, in.body.view(), ProfileOptions{});
  // A full table refused a log-in that succeeded: neither a failed guess
  // nor a success to clear the failures by.
  if (!session_table_full(reply)) count_login_outcome(in.context.client_ip, tried, reply);
  return opened_session_reply(std::move(reply));
}

// A row's flags must fit its handler: the pipeline fills in.body only with reads_body and
// in.session only when session is set, so a handler missing its flag would see an empty body or no
// session. Status and logout read the headers themselves and need neither. The three log-in rows
// are throttled twice, by address in the guard before the body is read and by profile in
// counted_login.
const std::array<Route, 11> kProfileRoutes = {{
    {.method = http::verb::get, .path = "/api/profile/status", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_profile_status(in.request); }},
    {.method = http::verb::post, .path = "/api/profile/signup", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       // Signup opens a session but is no log-in attempt, so it shares the 503 for a full table
       // without being counted.
       return opened_session_reply(handle_profile_signup(in.context.profile_path, in.body.view()));
     },
     .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/login", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) { return counted_login<ProfileLoginRequest>(in, handle_profile_login); },
     .guard = RouteGuard::login_throttle, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/recovery-login", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) {
       return counted_login<ProfileRecoveryLoginRequest>(in, handle_profile_recovery_login);
     },
     .guard = RouteGuard::login_throttle, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/private-key-login", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) {
       return counted_login<ProfilePrivateKeyLoginRequest>(in, handle_profile_private_key_login);
     },
     .guard = RouteGuard::login_throttle, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/logout", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply { return handle_profile_logout(in.request); }},
    {.method = http::verb::post, .path = "/api/profile/export", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       // Error texts take this path too, so a refused export is marked no-store like a successful
       // one.
       return no_store_reply(handle_profile_export(in.context.profile_path, in.session, in.body.view()));
     },
     .session = RouteSession::from_header, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/export-key", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return no_store_reply(handle_profile_export_key(in.context.profile_path, in.session, in.body.view()));
     },
     .session = RouteSession::from_header, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/export-recovery", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return no_store_reply(handle_profile_export_recovery(in.context.profile_path, in.session, in.body.view()));
     },
     .session = RouteSession::from_header, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/change-password", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       // The reply holds no secret and is returned as plain text; the no-store header comes from
       // secret_body in the pipeline.
       return handle_profile_change_password(in.context.profile_path, in.session, in.body.view());
     },
     .session = RouteSession::from_header, .reads_body = true, .secret_body = true},
    {.method = http::verb::post, .path = "/api/profile/import", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       // A failed import is not counted for the log-in throttle either.
       return opened_session_reply(handle_profile_import(in.context.profile_path, in.body.view()));
     },
     .reads_body = true, .secret_body = true},
}};

}  // namespace

// The span refers to the static table above, so it stays valid after the call and nothing is
// copied.
std::span<const Route> profile_routes() { return kProfileRoutes; }

}  // namespace qeln
