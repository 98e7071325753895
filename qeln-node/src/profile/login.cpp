/*
 * Turns a user name and password, a recovery phrase or a raw private key into an unlocked profile,
 * and builds a new record for a sign-up or an unknown key. Each entry point loads a snapshot of
 * the store, does its checks and key stretching on that, and saves through update_profile_store,
 * whose callback looks at the fresh store again before it changes anything. Log-in and phrase
 * recovery first prove that the decrypted key belongs to the record, then re-encrypt older fields
 * in a copy and hand both versions to save_upgrade. Sign-up and key import share
 * build_profile_record.
 */
#include "profile/login.h"

#include <array>
#include <atomic>
#include <functional>
#include <limits>

#include <fmt/core.h>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/text.h"
#include "profile/custody.h"
#include "profile/phrase.h"

namespace qeln {
namespace {

// Saves a log-in's upgraded record, provided the stored record is still the
// one the upgrade was computed from; otherwise the other writer's record
// stands and a later log-in upgrades it. Failures are reported only.
bool save_upgrade(const std::filesystem::path& path, const ProfileOptions& options,
                  const ProfileRecord& original, const ProfileRecord& upgraded,
                  std::string_view failure_prefix) {
  // Set only where the record is really replaced: the update can succeed without a change, so its
  // result alone does not tell a saved upgrade from a skipped one.
  bool saved = false;
  auto done = update_profile_store(path, options, OnUnparsable::fail, [&](ProfileStore& store) {
    ProfileRecord* current = find_profile_by_username(store.profiles, original.username);
    // The whole record is compared, not just the upgraded fields. If a password change landed
    // during the stretching, writing the upgraded copy would bring the old password's hash and
    // ciphertext back.
    if (current == nullptr || *current != original) {
      report_profile_event(options, "profile crypto upgrade skipped: record changed meanwhile");
      return Result<bool>(false);
    }
    *current = upgraded;
    saved = true;
    return Result<bool>(true);
  });
  if (!done) {
    report_profile_event(options, fmt::format("{}: {}", failure_prefix, done.error().message));
    return false;
  }
  return saved;
}

// Serves both lookups of the key import: the one in the loaded snapshot and the one inside the
// update callback. The caller has already matched the address, so what is left to compare is the
// public key and the optional label.
Result<NewProfile> unlock_by_key(const ProfileRecord& record, std::string_view public_key,
                                 std::optional<std::string_view> username,
                                 std::string_view private_key) {
  if (record.public_key != public_key) return std::unexpected("profile public key mismatch");
  if (username) {
    const std::string_view given = trim_unicode_whitespace(*username);
    // A missing or blank label is accepted as no label at all. With "alice" stored, " Alice "
    // passes after trimming and case folding, while "bob" is refused.
    if (!given.empty() && !equals_ignore_ascii_case(given, record.username)) {
      return std::unexpected("wallet already exists with a different local label");
    }
  }
  // The private key is the caller's own text, so nothing is decrypted and no password is needed.
  // For the same reason there is no phrase to return: the stored one opens only with the password.
  return NewProfile{{record.username, record.wallet_address, record.public_key, Secret(private_key)}, std::nullopt};
}

// The record of a new profile (sign-up, or log-in by a new private key) and
// its fresh phrase. The password and key salts are drawn before the phrase,
// the three phrase-related salts after it.
struct BuiltProfileRecord {
  // Holds the secrets only as salted hashes and ciphertext, so it can go into the store as it is.
  ProfileRecord record;
  // The phrase in plain form, kept beside the record so that it reaches the caller once and is not
  // written to the store.
  Secret phrase;
};

// Has no error return, so callers must check the name and password and derive the address from the
// public key before calling. The name's uniqueness is tested by the callers too, before and after
// this slow step.
BuiltProfileRecord build_profile_record(std::string_view username, std::string_view address,
                                        std::string_view public_key, std::string_view private_key,
                                        std::string_view password, const ProfileOptions& options) {
  const std::uint32_t n = options.kdf_iterations;
  // Each use gets a salt of its own. The password goes into three stretchings and the phrase into
  // two; a shared salt would give the stored check hash and an encryption the same inputs.
  const Salt password_salt = new_salt();
  const Salt encryption_salt = new_salt();
  BuiltProfileRecord built;
  built.phrase = generate_recovery_phrase();
  const Salt recovery_salt = new_salt();
  const Salt recovery_encryption_salt = new_salt();
  const Salt phrase_salt = new_salt();
  ProfileRecord& r = built.record;
  r.username = username;
  r.wallet_address = address;
  r.public_key = public_key;
  r.password_salt_hex = to_hex(password_salt);
  r.encryption_salt_hex = to_hex(encryption_salt);
  r.recovery_salt_hex = to_hex(recovery_salt);
  r.recovery_encryption_salt_hex = to_hex(recovery_encryption_salt);
  r.recovery_phrase_encryption_salt_hex = to_hex(phrase_salt);
  // Five independent stretchings, each filling a field of its own: they run
  // at once, so a sign-up costs about one of them.
  const std::string_view phrase = built.phrase.view();
  // The entries capture locals by reference and write into built, so the runner must have finished
  // every one of them before it returns. They need no lock, because each writes a different string
  // and only reads the shared inputs.
  const std::array<std::function<void()>, 5> stretchings{
      [&] { r.password_hash_hex = hash_password_pbkdf2(password, password_salt, n); },
      [&] { r.encrypted_private_key_hex = encrypt_profile_secret(private_key, password, encryption_salt, n); },
      [&] { r.recovery_hash_hex = hash_password_pbkdf2(phrase, recovery_salt, n); },
      [&] {
        // The private key is encrypted a second time, under the phrase, so that the phrase alone
        // can open the profile when the password is lost. The phrase itself is encrypted under the
        // password below, which lets the password show it again later.
        r.recovery_encrypted_private_key_hex =
            encrypt_profile_secret(private_key, phrase, recovery_encryption_salt, n);
      },
      [&] { r.recovery_phrase_encrypted_hex = encrypt_profile_secret(phrase, password, phrase_salt, n); },
  };
  // The runner calls back with an index, here 0 to 4, which picks the stretching; the order in
  // which they run does not matter.
  profile_key_runner(options)(stretchings.size(), [&](std::size_t i) { stretchings[i](); });
  return built;
}

// The first record in file order that the phrase opens. Each candidate costs
// one stretching of its own, so they are tried at once; a record after a
// match already found is not tried, and every record before the match is,
// so the answer is the one-by-one search's.
const ProfileRecord* find_record_of_phrase(const std::vector<ProfileRecord>& records, std::string_view phrase,
                                           const ProfileOptions& options) {
  // The largest index value stands for no match yet. No real index is greater, so the skip test
  // below lets every candidate through until a match is stored.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first{kNone};
  profile_key_runner(options)(records.size(), [&](std::size_t i) {
    // Only later records are skipped. An earlier one must still be tried after a match, because it
    // would take precedence.
    if (i > first.load()) return;
    const ProfileRecord& r = records[i];
    // A record lacking any of the four recovery fields is passed over before the costly
    // stretching. The encrypted key is among them because a match without it could not be opened.
    if (is_blank(r.recovery_salt_hex) || is_blank(r.recovery_hash_hex) ||
        is_blank(r.recovery_encryption_salt_hex) || is_blank(r.recovery_encrypted_private_key_hex)) {
      return;
    }
    auto salt = hex_decode(r.recovery_salt_hex);
    // A salt that does not decode, or a hash that cannot be checked below, counts as no match, so
    // one damaged record does not stop the search for the others.
    if (!salt) return;
    auto verified = verify_password_hash(phrase, *salt, r.recovery_hash_hex);
    if (!verified || !*verified) return;
    std::size_t seen = first.load();
    // Lowers first to i unless a smaller index is already there. If records 2 and 5 both match and
    // 5 finishes first, record 2 reads 5 and replaces it with 2; in the other order, record 5
    // reads 2 and the loop ends at once. A failed exchange reloads seen, so the comparison is made
    // again with the newer value.
    while (i < seen && !first.compare_exchange_weak(seen, i)) {
    }
  });
  const std::size_t found = first.load();
  // The pointer leads into the caller's vector, so it holds only as long as that vector lives and
  // is not resized.
  return found == kNone ? nullptr : &records[found];
}

// Compares the address byte for byte and returns the first match in file order, or null. The
// pointer leads into the given vector, so it must not be kept across a change to it.
const ProfileRecord* find_by_address(const std::vector<ProfileRecord>& records,
                                     std::string_view address) {
  for (const ProfileRecord& r : records) {
    if (r.wallet_address == address) return &r;
  }
  return nullptr;
}

}  // namespace

// Recomputes both public values from the private key instead of relying on the stored ones. The
// checks run from key to address, and the first that fails picks the caller's wording.
Status check_key_belongs(std::string_view private_key, std::string_view public_key,
                         std::string_view wallet_address, const KeyCheckTexts& texts) {
  auto derived = public_key_from_private_key(private_key);
  if (!derived) return std::unexpected(fmt::format("{}{}", texts.invalid_prefix, derived.error()));
  if (*derived != public_key) return std::unexpected(std::string(texts.key_mismatch));
  // Reached only when the public key already matches, so a failure here means that the address
  // alone does not fit.
  if (address_from_public_key(*derived) != wallet_address) {
    return std::unexpected(std::string(texts.address_mismatch));
  }
  return {};
}

// Checks the hash before it decrypts, so a wrong password gives "invalid password" and not a
// decryption error. The hash and the ciphertext have separate salts, and the second is decoded
// only once the password has passed.
Result<Secret> open_with_password(std::string_view password, std::string_view password_salt_hex,
                                  std::string_view password_hash_hex, std::string_view encryption_salt_hex,
                                  std::string_view encrypted_private_key_hex, std::string_view label_prefix) {
  // The prefix goes in front of the field name: with "backup " the label becomes "backup password
  // salt".
  auto password_salt = decode_salt_hex(password_salt_hex, fmt::format("{}password salt", label_prefix));
  if (!password_salt) return std::unexpected(std::move(password_salt.error()));
  auto verified = verify_password_hash(password, *password_salt, password_hash_hex);
  // Two different outcomes: an error here means that the stored hash could not be checked, while
  // false on the next line means that it was checked and the password does not fit.
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) return std::unexpected("invalid password");
  auto encryption_salt =
      decode_salt_hex(encryption_salt_hex, fmt::format("{}encryption salt", label_prefix));
  if (!encryption_salt) return std::unexpected(std::move(encryption_salt.error()));
  return decrypt_profile_secret(encrypted_private_key_hex, password, *encryption_salt);
}

Result<NewProfile> signup_profile(const std::filesystem::path& path, std::string_view username,
                                  std::string_view password, const ProfileOptions& options) {
  auto name = validate_username(username);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto ok = check_password_length(password); !ok) return std::unexpected(std::move(ok.error()));
  auto store = load_profile_store(path, OnUnparsable::move_aside);
  if (!store) return std::unexpected(fmt::format("profile store load failed: {}", store.error()));
  // An early refusal that spares the key generation and five stretchings when the name is plainly
  // taken. It settles nothing for good, since the snapshot may be out of date by the time of the
  // save.
  if (find_profile_by_username(store->profiles, *name) != nullptr) {
    return std::unexpected("username already registered");
  }

  KeyPair keys = generate_keypair();
  const std::string address = address_from_public_key(keys.public_key);
  BuiltProfileRecord built =
      build_profile_record(*name, address, keys.public_key, keys.private_key.view(), password, options);

  auto added = update_profile_store(path, options, OnUnparsable::move_aside, [&](ProfileStore& fresh) {
    // Two requests for "alice" can both pass the earlier test. The second to get here finds the
    // first one's record and is refused, so the name is not stored twice.
    if (find_profile_by_username(fresh.profiles, *name) != nullptr) {
      return Result<bool>(std::unexpected("username already registered"));
    }
    fresh.profiles.push_back(built.record);
    return Result<bool>(true);
  });
  if (!added) return std::unexpected(profile_update_text(added.error()));
  // The private key and the phrase are handed out only after the record has been saved; on a
  // failed save both are dropped with this call.
  return NewProfile{{*name, address, keys.public_key, std::move(keys.private_key)}, std::move(built.phrase)};
}

Result<UnlockedProfile> login_profile(const std::filesystem::path& path, std::string_view username,
                                      std::string_view password, const ProfileOptions& options,
                                      ProfileRecord* checked_record) {
  auto name = validate_username(username);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto ok = check_password_length(password); !ok) return std::unexpected(std::move(ok.error()));
  auto store = load_profile_store(path);
  if (!store) return std::unexpected(fmt::format("profile store load failed: {}", store.error()));
  const ProfileRecord* found = find_profile_by_username(store->profiles, *name);
  if (found == nullptr) return std::unexpected("profile not found");
  // This copy stays unchanged to the end: save_upgrade compares it with the stored record to see
  // whether another writer was there in between.
  const ProfileRecord record = copy_profile_record(*found);

  auto opened = open_with_password(password, record.password_salt_hex, record.password_hash_hex,
                                   record.encryption_salt_hex, record.encrypted_private_key_hex);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Secret private_key = std::move(*opened);
  // Must come before the upgrade, which encrypts this very key again. Without the check, a key
  // that does not belong to the record could be written back in a current form.
  if (auto ok = check_key_belongs(private_key.view(), record.public_key, record.wallet_address,
                                  {"private key material invalid: ", "stored public key mismatch",
                                   "stored wallet address mismatch"});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // The upgrade works on a second copy, so that record remains the exact basis for the comparison
  // at the save.
  ProfileRecord upgraded = copy_profile_record(record);
  auto changed = upgrade_password_fields(upgraded, password, private_key.view(), options);
  // An upgrade that cannot be computed fails the log-in, unlike one that merely cannot be saved.
  if (!changed) return std::unexpected(std::move(changed.error()));
  // When no field changed, the left side is false and the store is not opened for writing at all.
  const bool saved =
      *changed && save_upgrade(path, options, record, upgraded, "profile crypto upgrade save failed");
  // change_profile_password compares this record with a later load. It therefore gets the upgraded
  // form only if that form was stored; otherwise the form that was loaded.
  if (checked_record != nullptr) *checked_record = saved ? upgraded : record;
  return UnlockedProfile{record.username, record.wallet_address, record.public_key, std::move(private_key)};
}

// Expects a password already verified and the private key already opened with it; it checks
// neither. An error can come after the hash has been rewritten, leaving the record half changed,
// so callers pass a copy and drop it on failure.
Result<bool> upgrade_password_fields(ProfileRecord& record, std::string_view password,
                                     std::string_view private_key, const ProfileOptions& options) {
  bool changed = false;
  if (!is_current_password_hash(record.password_hash_hex)) {
    auto salt = decode_salt_hex(record.password_salt_hex, "password salt");
    if (!salt) return std::unexpected(std::move(salt.error()));
    // An older hash cannot be converted, so the new one is computed from the password itself. That
    // is why this can happen only while the user is logging in.
    record.password_hash_hex = hash_password_pbkdf2(password, *salt, options.kdf_iterations);
    changed = true;
  }
  if (!is_current_payload(record.encrypted_private_key_hex)) {
    auto salt = decode_salt_hex(record.encryption_salt_hex, "encryption salt");
    if (!salt) return std::unexpected(std::move(salt.error()));
    record.encrypted_private_key_hex =
        encrypt_profile_secret(private_key, password, *salt, options.kdf_iterations);
    changed = true;
  }
  // Both phrase fields must be filled; a record that stores no phrase is complete without them and
  // is not reported.
  if (!is_blank(record.recovery_phrase_encrypted_hex) &&
      !is_blank(record.recovery_phrase_encryption_salt_hex) &&
      !is_current_payload(record.recovery_phrase_encrypted_hex)) {
    // A damaged phrase payload must not lock the owner out: the field stays
    // as it is and the event is reported.
    auto phrase = [&]() -> Result<std::string> {
      auto salt = decode_salt_hex(record.recovery_phrase_encryption_salt_hex, "recovery phrase salt");
      if (!salt) return std::unexpected(std::move(salt.error()));
      // The older reader is enough here, because the condition above has already ruled out
      // payloads in the current form.
      auto plain = decrypt_legacy_secret(record.recovery_phrase_encrypted_hex, password, *salt);
      if (!plain) return std::unexpected(fmt::format("recovery phrase decrypt failed: {}", plain.error()));
      return encrypt_profile_secret(plain->view(), password, *salt, options.kdf_iterations);
    }();
    if (phrase) {
      record.recovery_phrase_encrypted_hex = std::move(*phrase);
      changed = true;
    } else {
      report_profile_event(options, fmt::format("profile recovery phrase upgrade skipped for '{}': {}",
                                                record.username, phrase.error()));
    }
  }
  // With a current hash, an older key payload and a phrase payload that does not decrypt, the key
  // field is rewritten, the phrase field stays and the result is true.
  return changed;
}

ProfileResult<UnlockedProfile> recover_profile_by_phrase(const std::filesystem::path& path,
                                                         std::string_view typed,
                                                         const ProfileOptions& options) {
  // The stored hash was made over the words joined by single spaces, so the typed text has to be
  // brought to the same form or a correct phrase would not match.
  auto normalized = normalize_recovery_phrase(typed);
  if (!normalized) return std::unexpected(profile_error(std::move(normalized.error())));
  const Secret phrase = std::move(*normalized);
  auto store = load_profile_store(path);
  if (!store) return std::unexpected(profile_error(fmt::format("profile store load failed: {}", store.error())));

  const ProfileRecord* match = find_record_of_phrase(store->profiles, phrase.view(), options);
  if (match == nullptr) {
    return std::unexpected(profile_error("recovery phrase not recognized", ProfileErrorKind::phrase_not_recognized));
  }
  const ProfileRecord record = copy_profile_record(*match);

  auto salt = decode_salt_hex(record.recovery_encryption_salt_hex, "recovery data");
  // Still needed after a match: the search tested this salt only for being blank, not for being
  // decodable.
  if (!salt) return std::unexpected(profile_error(std::move(salt.error())));
  auto opened = decrypt_profile_secret(record.recovery_encrypted_private_key_hex, phrase.view(), *salt);
  if (!opened) return std::unexpected(profile_error(std::move(opened.error())));
  Secret private_key = std::move(*opened);
  // As in the password log-in, the key must be shown to belong to the record before the upgrade
  // encrypts it again.
  if (auto ok = check_key_belongs(private_key.view(), record.public_key, record.wallet_address,
                                  {"recovery key invalid: ", "recovery data mismatch",
                                   "recovery wallet mismatch"});
      !ok) {
    return std::unexpected(profile_error(std::move(ok.error())));
  }

  ProfileRecord upgraded = copy_profile_record(record);
  auto changed = upgrade_recovery_fields(upgraded, phrase.view(), private_key.view(), options);
  if (!changed) return std::unexpected(profile_error(std::move(changed.error())));
  if (*changed) {
    // The result is not needed: the profile is open whether or not the upgrade was stored, and
    // save_upgrade reports a skip or failure itself.
    save_upgrade(path, options, record, upgraded, "profile recovery crypto upgrade save failed");
  }
  return UnlockedProfile{record.username, record.wallet_address, record.public_key, std::move(private_key)};
}

// Rewrites only what the phrase protects. The phrase encrypted under the password stays as it is,
// because the password is not known here; upgrade_password_fields sees to it at a log-in.
Result<bool> upgrade_recovery_fields(ProfileRecord& record, std::string_view normalized_phrase,
                                     std::string_view private_key, const ProfileOptions& options) {
  bool changed = false;
  if (!is_blank(record.recovery_salt_hex)) {
    // The salt is decoded even when the hash is already current, so an undecodable salt fails the
    // call in either case.
    auto salt = decode_salt_hex(record.recovery_salt_hex, "recovery salt");
    if (!salt) return std::unexpected(std::move(salt.error()));
    if (!is_current_password_hash(record.recovery_hash_hex)) {
      record.recovery_hash_hex = hash_password_pbkdf2(normalized_phrase, *salt, options.kdf_iterations);
      changed = true;
    }
  }
  if (!is_blank(record.recovery_encryption_salt_hex) &&
      !is_current_payload(record.recovery_encrypted_private_key_hex)) {
    auto salt = decode_salt_hex(record.recovery_encryption_salt_hex, "recovery encryption salt");
    if (!salt) return std::unexpected(std::move(salt.error()));
    record.recovery_encrypted_private_key_hex =
        encrypt_profile_secret(private_key, normalized_phrase, *salt, options.kdf_iterations);
    changed = true;
  }
  return changed;
}

Result<NewProfile> import_profile_private_key(const std::filesystem::path& path,
                                              std::string_view private_key,
                                              std::optional<std::string_view> username,
                                              std::optional<std::string_view> password,
                                              const ProfileOptions& options) {
  // A view into the caller's text, not a copy, so that text must stay alive until this call
  // returns. The trimmed form is what gets encrypted and returned.
  const std::string_view key = trim_unicode_whitespace(private_key);
  if (key.empty()) return std::unexpected("private key is required");
  auto public_key = public_key_from_private_key(key);
  if (!public_key) return std::unexpected(fmt::format("private key invalid: {}", public_key.error()));
  const std::string address = address_from_public_key(*public_key);
  auto store = load_profile_store(path, OnUnparsable::move_aside);
  if (!store) return std::unexpected(fmt::format("profile store load failed: {}", store.error()));
  // The address decides whether the profile exists. For a known one the password is ignored and
  // the name serves only as a label to compare.
  if (const ProfileRecord* existing = find_by_address(store->profiles, address)) {
    return unlock_by_key(*existing, *public_key, username, key);
  }

  // A missing name or password is treated as empty text, so the ordinary sign-up rules decide on
  // it and no separate error is needed.
  auto name = validate_username(username.value_or(""));
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string_view secret = password.value_or("");
  if (auto ok = check_password_length(secret); !ok) return std::unexpected(std::move(ok.error()));
  if (find_profile_by_username(store->profiles, *name) != nullptr) {
    return std::unexpected("username already registered");
  }
  BuiltProfileRecord built = build_profile_record(*name, address, *public_key, key, secret, options);

  // Another request may have added this key meanwhile: then it is unlocked
  // as an existing profile and the record built here is dropped.
  std::optional<Result<NewProfile>> unlocked_existing;
  auto added = update_profile_store(path, options, OnUnparsable::move_aside, [&](ProfileStore& fresh) {
    // The address is looked up before the name. If two requests import the same key as "alice",
    // the second finds its own address and is unlocked; with the tests swapped it would be told
    // that the name is taken.
    if (const ProfileRecord* existing = find_by_address(fresh.profiles, address)) {
      unlocked_existing = unlock_by_key(*existing, *public_key, username, key);
      // False means that there is nothing to save. The outcome, which may itself be an error such
      // as a different label, travels out through unlocked_existing.
      return Result<bool>(false);
    }
    if (find_profile_by_username(fresh.profiles, *name) != nullptr) {
      return Result<bool>(std::unexpected("username already registered"));
    }
    fresh.profiles.push_back(built.record);
    return Result<bool>(true);
  });
  if (!added) return std::unexpected(profile_update_text(added.error()));
  // Must be tested before the return below, which would otherwise hand out the phrase of a record
  // that was never stored.
  if (unlocked_existing) return std::move(*unlocked_existing);
  return NewProfile{{*name, address, std::move(*public_key), Secret(key)}, std::move(built.phrase)};
}

}  // namespace qeln
