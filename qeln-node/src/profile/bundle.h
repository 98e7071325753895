#pragma once
// Encrypted profile bundles: the portable form of one profile. The key and
// the phrase never leave their encrypted form; an import proves the password
// against the bundle's own hash and stores the bundle's texts unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/json_value.h"
#include "profile/login.h"
#include "profile/store.h"

namespace qeln {

inline constexpr std::uint32_t kProfileBundleVersion = 1;

struct ProfileBundleMetadata {
  std::uint32_t bundle_version = kProfileBundleVersion;
  std::uint64_t exported_at_unix = 0;

  bool operator==(const ProfileBundleMetadata&) const = default;
};

// Members in the order of the text form; an absent optional member is left
// out when written.
struct EncryptedProfileBundle {
  std::string username;
  std::string wallet_address;
  std::string public_key;
  std::string password_salt_hex;
  std::string password_hash_hex;
  std::string encryption_salt_hex;
  std::string encrypted_private_key_hex;
  std::optional<std::string> recovery_salt_hex;
  std::optional<std::string> recovery_hash_hex;
  std::optional<std::string> recovery_encryption_salt_hex;
  std::optional<std::string> recovery_encrypted_private_key_hex;
  std::optional<std::string> recovery_phrase_encryption_salt_hex;
  std::optional<std::string> recovery_phrase_encrypted_hex;
  ProfileBundleMetadata metadata;

  bool operator==(const EncryptedProfileBundle&) const = default;
};

// Logs in (which may upgrade and save the record), reloads and copies the
// stored texts. Errors: username rules, the log-in's texts, "profile store
// load failed: {}", "profile not found", "profile wallet mismatch",
// "profile public key mismatch".
Result<EncryptedProfileBundle> export_profile_bundle(const std::filesystem::path& path,
                                                     std::string_view username,
                                                     std::string_view password,
                                                     const ProfileOptions& options = {});

// Checks the bundle against the password and appends it as a new record.
// Every check runs before the only write. Stated iteration counts above
// 10,000,000 are refused before any key stretching.
Result<UnlockedProfile> import_profile_bundle(const std::filesystem::path& path,
                                              const EncryptedProfileBundle& bundle,
                                              std::string_view password,
                                              const ProfileOptions& options = {});

// Whether some record's address equals `address` byte for byte.
bool wallet_address_exists(const std::vector<ProfileRecord>& records, std::string_view address);

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_now_secs();

// The object form as a generic value (keys in ascending byte order when
// written), absent optional members left out.
json::Value serialize_profile_bundle(const EncryptedProfileBundle& bundle);

// The text form: pretty JSON, members in order, absent ones left out.
std::string profile_bundle_to_json_text(const EncryptedProfileBundle& bundle);

// Reads the object or array form of a bundle from a whole JSON text.
Result<EncryptedProfileBundle> parse_profile_bundle(std::string_view text);

}  // namespace qeln
