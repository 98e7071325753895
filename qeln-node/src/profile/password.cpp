/*
 * Replaces a profile's password and gives back its stored recovery phrase. A change logs in with
 * the old password, encrypts the private key and any stored phrase again under the new one, and
 * saves only over the record it started from, beginning again when that record has moved on.
 * Export writes nothing: it verifies the password, decrypts the phrase and compares it with the
 * recovery hash where there is one. The fields protected by the phrase are not touched by a
 * change, so the same phrase keeps working.
 */
#include "profile/password.h"

#include <optional>

#include <fmt/core.h>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/text.h"
#include "profile/custody.h"
#include "profile/login.h"
#include "profile/phrase.h"

namespace qeln {
namespace {

// A change computed from one loaded record is saved only over that same
// record; when another writer changed it meanwhile, the change starts over.
constexpr int kChangeAttempts = 3;

// The payload is of no use without its salt, so a record with only one of the two counts as having
// no phrase.
bool has_phrase(const ProfileRecord& r) {
  return !is_blank(r.recovery_phrase_encrypted_hex) && !is_blank(r.recovery_phrase_encryption_salt_hex);
}

// The stored phrase, decrypted with the password and normalised.
Result<Secret> open_stored_phrase(const ProfileRecord& r, std::string_view password) {
  auto salt = decode_salt_hex(r.recovery_phrase_encryption_salt_hex, "recovery phrase");
  if (!salt) return std::unexpected(std::move(salt.error()));
  auto plain = decrypt_profile_secret(r.recovery_phrase_encrypted_hex, password, *salt);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // Normalised because the recovery hash and the phrase-encrypted key were made over that form;
  // any other spacing would not match them.
  return normalize_recovery_phrase(plain->view());
}

}  // namespace

Status change_profile_password(const std::filesystem::path& path, std::string_view username,
                               std::string_view old_password, std::string_view new_password,
                               const ProfileOptions& options) {
  auto name = validate_username(username);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto ok = check_password_length(old_password); !ok) return ok;
  if (auto ok = check_password_length(new_password); !ok) return ok;

  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    ProfileRecord checked;
    // Proves the old password and yields the private key. The log-in may also store an upgraded
    // record, and checked then holds that form, so its own upgrade is not mistaken for another
    // writer's change below.
    auto unlocked = login_profile(path, *name, old_password, options, &checked);
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    auto store = load_profile_store(path);
    if (!store) return std::unexpected(fmt::format("profile store load failed: {}", store.error()));
    const ProfileRecord* found = find_profile_by_username(store->profiles, *name);
    if (found == nullptr) return std::unexpected("profile not found");
    // The new record is built on this later load, not on checked, so that a change to other fields
    // made since the log-in is kept.
    const ProfileRecord base = copy_profile_record(*found);
    // Another change of the password landed after the log-in: start over, so
    // the old password is checked against what is stored now.
    if (base.password_salt_hex != checked.password_salt_hex ||
        base.password_hash_hex != checked.password_hash_hex) {
      continue;
    }

    std::optional<Secret> phrase;
    if (has_phrase(base)) {
      auto opened = open_stored_phrase(base, old_password);
      // A stored phrase that cannot be opened stops the change. Going on would clear the fields
      // below and lose the phrase.
      if (!opened) return std::unexpected(std::move(opened.error()));
      phrase = std::move(*opened);
    }
    const std::uint32_t n = options.kdf_iterations;
    ProfileRecord changed = copy_profile_record(base);
    // Unlike the log-in upgrades, which keep the salts, a new password gets new ones.
    const Salt password_salt = new_salt();
    const Salt encryption_salt = new_salt();
    changed.password_salt_hex = to_hex(password_salt);
    changed.password_hash_hex = hash_password_pbkdf2(new_password, password_salt, n);
    changed.encryption_salt_hex = to_hex(encryption_salt);
    changed.encrypted_private_key_hex =
        encrypt_profile_secret(unlocked->private_key.view(), new_password, encryption_salt, n);
    if (phrase) {
      const Salt phrase_salt = new_salt();
      changed.recovery_phrase_encryption_salt_hex = to_hex(phrase_salt);
      changed.recovery_phrase_encrypted_hex = encrypt_profile_secret(phrase->view(), new_password, phrase_salt, n);
    } else {
      // Both are cleared together, so that half a pair or a payload under the old password is not
      // left behind.
      changed.recovery_phrase_encryption_salt_hex.clear();
      changed.recovery_phrase_encrypted_hex.clear();
    }

    bool conflict = false;
    auto saved = update_profile_store(path, options, OnUnparsable::fail, [&](ProfileStore& fresh) {
      ProfileRecord* current = find_profile_by_username(fresh.profiles, *name);
      if (current == nullptr) return Result<bool>(std::unexpected("profile not found"));
      // Catches any change since base was loaded, also one outside the password fields, such as an
      // upgrade saved by a phrase recovery. Writing over it would undo that work.
      if (*current != base) {
        conflict = true;
        return Result<bool>(false);
      }
      *current = changed;
      return Result<bool>(true);
    });
    if (!saved) return std::unexpected(profile_update_text(saved.error()));
    // After a conflict the loop logs in again. If the other writer set a different password, that
    // log-in fails and ends the call; if it changed something else, the next round builds on the
    // newer record.
    if (!conflict) return {};
  }
  // Reached when all three rounds met another writer; none of the records built for the new
  // password was stored.
  return std::unexpected("profile changed during the password change, try again");
}

ProfileResult<Secret> export_recovery_phrase(const std::filesystem::path& path,
                                                  std::string_view username, std::string_view password) {
  auto name = validate_username(username);
  if (!name) return std::unexpected(profile_error(std::move(name.error())));
  if (auto ok = check_password_length(password); !ok) return std::unexpected(profile_error(std::move(ok.error())));
  auto store = load_profile_store(path);
  if (!store) return std::unexpected(profile_error(fmt::format("profile store load failed: {}", store.error())));
  const ProfileRecord* record = find_profile_by_username(store->profiles, *name);
  if (record == nullptr) return std::unexpected(profile_error("profile not found"));

  // The password is checked directly and not through login_profile, which could save an upgrade;
  // an export leaves the store as it is.
  auto salt = decode_salt_hex(record->password_salt_hex, "password salt");
  if (!salt) return std::unexpected(profile_error(std::move(salt.error())));
  auto verified = verify_password_hash(password, *salt, record->password_hash_hex);
  if (!verified) return std::unexpected(profile_error(std::move(verified.error())));
  if (!*verified) return std::unexpected(profile_error("invalid password"));
  // Comes after the password check, so that a caller with a wrong password does not learn whether
  // a phrase is stored.
  if (!has_phrase(*record)) {
    return std::unexpected(profile_error("recovery phrase not available", ProfileErrorKind::phrase_not_available));
  }

  auto phrase = open_stored_phrase(*record, password);
  if (!phrase) return std::unexpected(profile_error(std::move(phrase.error())));
  // The comparison is made only when both hash fields are filled; without them the decrypted
  // phrase is returned as it is.
  if (!is_blank(record->recovery_hash_hex) && !is_blank(record->recovery_salt_hex)) {
    auto hash_salt = decode_salt_hex(record->recovery_salt_hex, "recovery phrase hash");
    if (!hash_salt) return std::unexpected(profile_error(std::move(hash_salt.error())));
    auto matches = verify_password_hash(phrase->view(), *hash_salt, record->recovery_hash_hex);
    // A hash that cannot be checked gives its own error, while one that was checked and differs
    // gives the integrity text. Either way the phrase is withheld, since it may not be the one
    // that opens this profile.
    if (!matches || !*matches) {
      if (!matches) return std::unexpected(profile_error(std::move(matches.error())));
      return std::unexpected(profile_error("recovery phrase integrity check failed"));
    }
  }
  return std::move(*phrase);
}

}  // namespace qeln
