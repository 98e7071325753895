#include "profile/bundle.h"

#include <array>

#include <fmt/core.h>

#include "ledger/clock.h"
#include "ledger/crypto.h"
#include "ledger/text.h"
#include "profile/custody.h"
#include "profile/profile_json.h"

namespace qeln {
namespace {

std::optional<std::string> present_unless_blank(const std::string& text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace

Result<EncryptedProfileBundle> export_profile_bundle(const std::filesystem::path& path,
                                                     std::string_view username,
                                                     std::string_view password,
                                                     const ProfileOptions& options) {
  auto name = validate_username(username);
  if (!name) return std::unexpected(std::move(name.error()));
  auto unlocked = login_profile(path, *name, password, options);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  auto store = load_profile_store(path);
  if (!store) return std::unexpected(fmt::format("profile store load failed: {}", store.error()));
  const ProfileRecord* r = find_profile_by_username(store->profiles, *name);
  if (r == nullptr) return std::unexpected("profile not found");
  if (r->wallet_address != unlocked->wallet_address) return std::unexpected("profile wallet mismatch");
  if (r->public_key != unlocked->public_key) return std::unexpected("profile public key mismatch");

  EncryptedProfileBundle b;
  b.username = *name;
  b.wallet_address = r->wallet_address;
  b.public_key = r->public_key;
  b.password_salt_hex = r->password_salt_hex;
  b.password_hash_hex = r->password_hash_hex;
  b.encryption_salt_hex = r->encryption_salt_hex;
  b.encrypted_private_key_hex = r->encrypted_private_key_hex;
  b.recovery_salt_hex = present_unless_blank(r->recovery_salt_hex);
  b.recovery_hash_hex = present_unless_blank(r->recovery_hash_hex);
  b.recovery_encryption_salt_hex = present_unless_blank(r->recovery_encryption_salt_hex);
  b.recovery_encrypted_private_key_hex = present_unless_blank(r->recovery_encrypted_private_key_hex);
  b.recovery_phrase_encryption_salt_hex = present_unless_blank(r->recovery_phrase_encryption_salt_hex);
  b.recovery_phrase_encrypted_hex = present_unless_blank(r->recovery_phrase_encrypted_hex);
  b.metadata = ProfileBundleMetadata{kProfileBundleVersion, unix_now_secs()};
  return b;
}

Result<UnlockedProfile> import_profile_bundle(const std::filesystem::path& path,
                                              const EncryptedProfileBundle& b,
                                              std::string_view password,
                                              const ProfileOptions& options) {
  if (auto ok = check_password_length(password); !ok) return std::unexpected(std::move(ok.error()));
  if (b.metadata.bundle_version != kProfileBundleVersion) {
    return std::unexpected("unsupported profile bundle version");
  }
  auto name = validate_username(b.username);
  if (!name) return std::unexpected(std::move(name.error()));
  if (is_blank(b.wallet_address)) return std::unexpected("bundle wallet address missing");
  if (is_blank(b.public_key)) return std::unexpected("bundle public key missing");
  if (is_blank(b.password_salt_hex) || is_blank(b.password_hash_hex) ||
      is_blank(b.encryption_salt_hex) || is_blank(b.encrypted_private_key_hex)) {
    return std::unexpected("bundle crypto fields missing");
  }
  // A bundle comes from outside: a huge stated count would tie up the
  // node for hours, here or at every later recovery search.
  auto text_of = [](const std::optional<std::string>& member) {
    return member ? std::string_view(*member) : std::string_view();
  };
  const std::string_view stretched_texts[] = {
      b.password_hash_hex, b.encrypted_private_key_hex, text_of(b.recovery_hash_hex),
      text_of(b.recovery_encrypted_private_key_hex), text_of(b.recovery_phrase_encrypted_hex)};
  for (std::string_view text : stretched_texts) {
    if (auto ok = check_iteration_limit(text); !ok) return std::unexpected(std::move(ok.error()));
  }

  auto opened = open_with_password(password, b.password_salt_hex, b.password_hash_hex,
                                   b.encryption_salt_hex, b.encrypted_private_key_hex, "bundle ");
  if (!opened) return std::unexpected(std::move(opened.error()));
  UnlockedProfile unlocked{*name, b.wallet_address, b.public_key, std::move(*opened)};
  if (auto ok = check_key_belongs(unlocked.private_key.view(), b.public_key, b.wallet_address,
                                  {"bundle private key invalid: ", "bundle public key mismatch",
                                   "bundle wallet address mismatch"});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  ProfileRecord record;
  record.username = *name;
  record.wallet_address = b.wallet_address;
  record.public_key = b.public_key;
  record.password_salt_hex = b.password_salt_hex;
  record.password_hash_hex = b.password_hash_hex;
  record.encryption_salt_hex = b.encryption_salt_hex;
  record.encrypted_private_key_hex = b.encrypted_private_key_hex;
  record.recovery_salt_hex = b.recovery_salt_hex.value_or("");
  record.recovery_hash_hex = b.recovery_hash_hex.value_or("");
  record.recovery_encryption_salt_hex = b.recovery_encryption_salt_hex.value_or("");
  record.recovery_encrypted_private_key_hex = b.recovery_encrypted_private_key_hex.value_or("");
  record.recovery_phrase_encryption_salt_hex = b.recovery_phrase_encryption_salt_hex.value_or("");
  record.recovery_phrase_encrypted_hex = b.recovery_phrase_encrypted_hex.value_or("");

  auto added = update_profile_store(path, options, OnUnparsable::move_aside, [&](ProfileStore& store) {
    if (find_profile_by_username(store.profiles, *name) != nullptr) {
      return Result<bool>(std::unexpected("username already registered"));
    }
    if (wallet_address_exists(store.profiles, b.wallet_address)) {
      return Result<bool>(std::unexpected("wallet already imported"));
    }
    store.profiles.push_back(record);
    return Result<bool>(true);
  });
  if (!added) return std::unexpected(profile_update_text(added.error()));
  return unlocked;
}

bool wallet_address_exists(const std::vector<ProfileRecord>& records, std::string_view address) {
  for (const ProfileRecord& r : records) {
    if (r.wallet_address == address) return true;
  }
  return false;
}

std::uint64_t unix_now_secs() { return unix_now(); }

json::Value serialize_profile_bundle(const EncryptedProfileBundle& b) {
  json::Value v = json::Value::object();
  v["username"] = b.username;
  v["wallet_address"] = b.wallet_address;
  v["public_key"] = b.public_key;
  v["password_salt_hex"] = b.password_salt_hex;
  v["password_hash_hex"] = b.password_hash_hex;
  v["encryption_salt_hex"] = b.encryption_salt_hex;
  v["encrypted_private_key_hex"] = b.encrypted_private_key_hex;
  const std::pair<std::string_view, const std::optional<std::string>*> optional_members[] = {
      {"recovery_salt_hex", &b.recovery_salt_hex},
      {"recovery_hash_hex", &b.recovery_hash_hex},
      {"recovery_encryption_salt_hex", &b.recovery_encryption_salt_hex},
      {"recovery_encrypted_private_key_hex", &b.recovery_encrypted_private_key_hex},
      {"recovery_phrase_encryption_salt_hex", &b.recovery_phrase_encryption_salt_hex},
      {"recovery_phrase_encrypted_hex", &b.recovery_phrase_encrypted_hex},
  };
  for (const auto& [key, member] : optional_members) {
    if (*member) v[key] = **member;
  }
  json::Value metadata = json::Value::object();
  metadata["bundle_version"] = b.metadata.bundle_version;
  metadata["exported_at_unix"] = b.metadata.exported_at_unix;
  v["metadata"] = std::move(metadata);
  return v;
}

std::string profile_bundle_to_json_text(const EncryptedProfileBundle& bundle) {
  return json::to_json(bundle, json::Style::pretty);
}

Result<EncryptedProfileBundle> parse_profile_bundle(std::string_view text) {
  return json::parse<EncryptedProfileBundle>(text);
}

}  // namespace qeln
