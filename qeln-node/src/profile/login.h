#pragma once
// Making a profile and the three ways into one: user name and password,
// recovery phrase, private key. A log-in also brings older key-custody forms
// of the record up to the current ones. Key stretching runs outside the
// profile file's lock; the checks that keep names and addresses unique are
// repeated under it before anything is saved.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"
#include "profile/store.h"

namespace qeln {

// What every successful sign-up or log-in returns; lives only in memory.
struct UnlockedProfile {
  std::string username;  // as stored
  std::string wallet_address;
  std::string public_key;
  Secret private_key;  // hex text as held inside the encrypted payload
};

// An unlocked profile and, where one was just made, its recovery phrase
// (twelve words joined by single spaces).
struct NewProfile {
  UnlockedProfile profile;
  std::optional<Secret> recovery_phrase;
};

// How one caller words the failures of a key check.
struct KeyCheckTexts {
  std::string_view invalid_prefix;  // followed by the key reader's text
  std::string_view key_mismatch;
  std::string_view address_mismatch;
};

// Fails unless the decrypted private key gives exactly this public key and
// address (byte comparison).
Status check_key_belongs(std::string_view private_key, std::string_view public_key,
                         std::string_view wallet_address, const KeyCheckTexts& texts);

// Verifies the password against the stored hash ("invalid password" on a
// mismatch) and opens the password-encrypted private key. Salt decode
// failures read "{label_prefix}password salt decode failed: {}" and
// "{label_prefix}encryption salt decode failed: {}".
Result<Secret> open_with_password(std::string_view password, std::string_view password_salt_hex,
                                  std::string_view password_hash_hex, std::string_view encryption_salt_hex,
                                  std::string_view encrypted_private_key_hex, std::string_view label_prefix = "");

// Creates a profile with a fresh key pair and phrase and appends it.
// Errors: username rules, "password must be at least 4 characters",
// "profile store load failed: {}", "username already registered",
// "profile store save failed: {}".
Result<NewProfile> signup_profile(const std::filesystem::path& path, std::string_view username,
                                  std::string_view password, const ProfileOptions& options = {});

// Unlocks a profile by name and password, upgrading older forms on the way
// (a failed upgrade save is reported, not failed). Errors include
// "profile not found", "invalid password", "stored public key mismatch",
// "stored wallet address mismatch" and the custody readers' texts.
// `checked_record`, when given, receives the record the password was checked
// against, as saved by the log-in's upgrade when one was saved.
Result<UnlockedProfile> login_profile(const std::filesystem::path& path, std::string_view username,
                                      std::string_view password, const ProfileOptions& options = {},
                                      ProfileRecord* checked_record = nullptr);

// Rewrites the password-protected fields still in older forms, keeping
// their salts. A damaged older-form phrase payload is left as it is and
// reported. Returns whether anything changed.
Result<bool> upgrade_password_fields(ProfileRecord& record, std::string_view password,
                                     std::string_view private_key,
                                     const ProfileOptions& options = {});

// Finds the profile a phrase belongs to and opens its phrase-encrypted key.
// Errors: the word-count error, "profile store load failed: {}",
// "recovery phrase not recognized" (kind phrase_not_recognized: no profile
// has this phrase), "recovery data mismatch", ...
ProfileResult<UnlockedProfile> recover_profile_by_phrase(const std::filesystem::path& path,
                                                         std::string_view phrase,
                                                         const ProfileOptions& options = {});

// Rewrites the phrase-protected fields still in older forms, keeping their
// salts. Returns whether anything changed.
Result<bool> upgrade_recovery_fields(ProfileRecord& record, std::string_view normalized_phrase,
                                     std::string_view private_key,
                                     const ProfileOptions& options = {});

// Unlocks the profile holding the key's address (nothing written, password
// not looked at), or creates one around the key as sign-up does. Errors:
// "private key is required", "private key invalid: {}",
// "profile public key mismatch", "wallet already exists with a different
// local label", and sign-up's texts when creating.
Result<NewProfile> import_profile_private_key(const std::filesystem::path& path,
                                              std::string_view private_key,
                                              std::optional<std::string_view> username,
                                              std::optional<std::string_view> password,
                                              const ProfileOptions& options = {});

}  // namespace qeln
