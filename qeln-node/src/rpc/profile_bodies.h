#pragma once
// The bodies of the profile routes: one record per route, read by member
// name (unknown members skipped, a repeated one refused, optional members
// missing or null) or as an array of the values in member order. Texts are
// kept exactly as sent; trimming is the handlers' business. Passwords, keys
// and phrases are read as secrets.

#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/json_reader.h"
#include "ledger/json_record.h"
#include "ledger/secret.h"
#include "profile/bundle.h"
#include "profile/profile_json.h"

namespace qeln {

struct ProfileSignupRequest {
  std::string username;
  Secret password;
};

struct ProfileLoginRequest {
  std::string username;
  Secret password;
};

struct ProfileRecoveryLoginRequest {
  Secret recovery_phrase;
  std::optional<std::string> username;
  std::optional<Secret> password;
};

struct ProfilePrivateKeyLoginRequest {
  Secret private_key;
  std::optional<std::string> username;
  std::optional<Secret> password;
};

// Three routes, three records of one shape (their reader messages differ).
struct ProfileExportRequest {
  Secret password;
};
struct ProfileExportKeyRequest {
  Secret password;
};
struct ProfileExportRecoveryRequest {
  Secret password;
};

struct ProfileChangePasswordRequest {
  Secret old_password;
  Secret new_password;
};

struct ProfileImportRequest {
  Secret password;
  std::optional<EncryptedProfileBundle> bundle;  // wins over bundle_json
  std::optional<std::string> bundle_json;
};

constexpr unsigned kOptionalMember = json::defaulted;

constexpr auto describe(json::Tag<ProfileSignupRequest>) {
  using R = ProfileSignupRequest;
  return json::record<R>("ProfileSignupRequest", json::field("username", &R::username),
                         json::field("password", &R::password));
}
constexpr auto describe(json::Tag<ProfileLoginRequest>) {
  using R = ProfileLoginRequest;
  return json::record<R>("ProfileLoginRequest", json::field("username", &R::username),
                         json::field("password", &R::password));
}
constexpr auto describe(json::Tag<ProfileRecoveryLoginRequest>) {
  using R = ProfileRecoveryLoginRequest;
  return json::record<R>("ProfileRecoveryLoginRequest", json::field("recovery_phrase", &R::recovery_phrase),
                         json::field("username", &R::username, kOptionalMember),
                         json::field("password", &R::password, kOptionalMember));
}
constexpr auto describe(json::Tag<ProfilePrivateKeyLoginRequest>) {
  using R = ProfilePrivateKeyLoginRequest;
  return json::record<R>("ProfilePrivateKeyLoginRequest", json::field("private_key", &R::private_key),
                         json::field("username", &R::username, kOptionalMember),
                         json::field("password", &R::password, kOptionalMember));
}
constexpr auto describe(json::Tag<ProfileExportRequest>) {
  return json::record<ProfileExportRequest>("ProfileExportRequest",
                                            json::field("password", &ProfileExportRequest::password));
}
constexpr auto describe(json::Tag<ProfileExportKeyRequest>) {
  return json::record<ProfileExportKeyRequest>("ProfileExportKeyRequest",
                                               json::field("password", &ProfileExportKeyRequest::password));
}
constexpr auto describe(json::Tag<ProfileExportRecoveryRequest>) {
  return json::record<ProfileExportRecoveryRequest>(
      "ProfileExportRecoveryRequest", json::field("password", &ProfileExportRecoveryRequest::password));
}
constexpr auto describe(json::Tag<ProfileChangePasswordRequest>) {
  using R = ProfileChangePasswordRequest;
  return json::record<R>("ProfileChangePasswordRequest", json::field("old_password", &R::old_password),
                         json::field("new_password", &R::new_password));
}
constexpr auto describe(json::Tag<ProfileImportRequest>) {
  using R = ProfileImportRequest;
  return json::record<R>("ProfileImportRequest", json::field("password", &R::password),
                         json::field("bundle", &R::bundle, kOptionalMember),
                         json::field("bundle_json", &R::bundle_json, kOptionalMember));
}

// Reads a whole request body into T. The error is the reader's message with
// its position ("missing field `password` at line 1 column 20"); a null is
// named "unit value" in it, and a string found where it does not belong is
// named "a string", never quoted: these bodies hold passwords, keys and
// phrases, and a bare secret sent as the whole body must not come back in
// the error.
template <class T>
Result<T> read_request_body(std::string_view body) {
  json::Reader reader(body);
  reader.set_null_description("unit value");
  reader.set_hide_found_strings(true);
  return json::parse<T>(reader);
}

// {"error":"invalid json: <reader's error>"}: the reply to a body that does
// not read into its record.
std::string invalid_json_body(std::string_view reader_error);

}  // namespace qeln
