/*
 * Exercises sign-up, password log-in, recovery by phrase and private key import against a real
 * profile file on disk. Most tests follow one path: write records or sign up, run an operation,
 * then compare the returned keys, the records read back and the raw file text. Comparing the raw
 * text is how a test proves that an operation wrote nothing. Helpers build records in the older
 * forms, so that log-ins can be watched rewriting them, and alternative job runners check that the
 * order in which stretchings finish does not change an answer. Saves can be blocked in advance,
 * and problems that do not fail an operation are read from the list of reported messages.
 */
#include "profile/login.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/sha256.h"
#include "ledger/text.h"
#include "profile/bundle.h"
#include "profile/custody.h"
#include "profile/phrase.h"
#include "profile_fixture.h"

namespace qeln {
namespace {

using LoginTest = testing::ProfileTest;
using testing::plain;

// Dereferences the decode result without a check, so it takes valid hex only. Deliberately broken
// salts such as "0g" are put straight into a record and never passed through here.
std::vector<std::uint8_t> unhex(std::string_view hex) { return *hex_decode(hex); }

// Older forms, written the way profiles of earlier releases hold them.
std::string legacy_hash(std::string_view secret, std::string_view salt_hex) {
  // One plain SHA-256 over the salt bytes followed by the secret, with no repeat count. The salt
  // is decoded first, so its 16 raw bytes are hashed and not its hex text. The older encryption
  // below feeds the two in the opposite order, secret first, so the two must not be merged into
  // one helper.
  Sha256 h;
  h.update(std::span<const std::uint8_t>(unhex(salt_hex)));
  h.update(secret);
  return to_hex(h.finish());
}
// XORs the text with a key stream whose block n is SHA-256 of secret, salt bytes and n. Each block
// covers 32 bytes: a 70-byte text uses blocks 0, 1 and 2, the last for only 6 bytes. The output is
// as long as the input and carries no tag, and an empty text gives an empty string because the
// loop never runs.
std::string legacy_encrypt(std::string_view plain, std::string_view secret, std::string_view salt_hex) {
  std::vector<std::uint8_t> out(plain.begin(), plain.end());
  for (std::size_t block = 0; block * 32 < out.size(); ++block) {
    std::array<std::uint8_t, 8> counter{};
    // The block number goes in as eight bytes, lowest first: block 258 becomes 2, 1, 0, 0, 0, 0,
    // 0, 0. Any other byte order would change every block after the first.
    for (int k = 0; k < 8; ++k) counter[k] = static_cast<std::uint8_t>(block >> (8 * k));
    Sha256 h;
    h.update(secret);
    h.update(std::span<const std::uint8_t>(unhex(salt_hex)));
    h.update(counter);
    const Hash32 ks = h.finish();
    // The second bound stops inside the last block when the text is not a multiple of 32 bytes
    // long.
    for (std::size_t k = 0; k < 32 && block * 32 + k < out.size(); ++k) out[block * 32 + k] ^= ks[k];
  }
  return to_hex(out);
}

// A record of an earlier release: every secret-protected field in an older form.
ProfileRecord legacy_record(std::string name, const KeyPair& keys, std::string_view password,
                            std::string_view phrase) {
  // The password guards three fields: its own hash, one copy of the private key and the phrase
  // itself. The phrase guards the other two: its hash and a second copy of the private key. Each
  // field has a salt of its own, stored beside it. With an empty phrase the encrypted phrase comes
  // out empty, but its salt is still filled in, so tests that need a record without a phrase clear
  // that salt themselves.
  ProfileRecord r;
  r.username = std::move(name);
  r.public_key = keys.public_key;
  r.wallet_address = address_from_public_key(keys.public_key);
  r.password_salt_hex = to_hex(new_salt());
  r.password_hash_hex = legacy_hash(password, r.password_salt_hex);
  r.encryption_salt_hex = to_hex(new_salt());
  r.encrypted_private_key_hex = legacy_encrypt(keys.private_key.view(), password, r.encryption_salt_hex);
  r.recovery_salt_hex = to_hex(new_salt());
  r.recovery_hash_hex = legacy_hash(phrase, r.recovery_salt_hex);
  r.recovery_encryption_salt_hex = to_hex(new_salt());
  r.recovery_encrypted_private_key_hex = legacy_encrypt(keys.private_key.view(), phrase, r.recovery_encryption_salt_hex);
  r.recovery_phrase_encryption_salt_hex = to_hex(new_salt());
  r.recovery_phrase_encrypted_hex = legacy_encrypt(phrase, password, r.recovery_phrase_encryption_salt_hex);
  return r;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A payload that
// does not open yields an empty string, so the caller's comparison with a non-empty text fails as
// well. The local result hides the imported name plain, hence the qualified call.
std::string open_field(const std::string& payload, std::string_view secret, const std::string& salt_hex) {
  auto plain = decrypt_profile_secret(payload, secret, unhex(salt_hex));
  EXPECT_TRUE(plain) << plain.error();
  return plain ? testing::plain(*plain) : "";
}

// The five stretched fields of a record answer to the password and phrase.
void expect_fields_open(const ProfileRecord& r, std::string_view password, const std::string& phrase,
                        const Secret& private_key) {
  // The hash checks compare with a Result holding true, so a decode error and a plain "no match"
  // both fail the test. The two private key copies must open to the same text, one by password and
  // one by phrase.
  const std::string key = plain(private_key);
  EXPECT_EQ(verify_password_hash(password, unhex(r.password_salt_hex), r.password_hash_hex), Result<bool>(true));
  EXPECT_EQ(verify_password_hash(phrase, unhex(r.recovery_salt_hex), r.recovery_hash_hex), Result<bool>(true));
  EXPECT_EQ(open_field(r.encrypted_private_key_hex, password, r.encryption_salt_hex), key);
  EXPECT_EQ(open_field(r.recovery_encrypted_private_key_hex, phrase, r.recovery_encryption_salt_hex), key);
  EXPECT_EQ(open_field(r.recovery_phrase_encrypted_hex, password, r.recovery_phrase_encryption_salt_hex), phrase);
}

// Runners of independent stretchings besides the one-by-one form: last job
// first, and every job on a thread of its own (started last first), so an
// operation that took the first answer to arrive rather than the first in
// order would show.
void run_reversed(std::size_t count, const std::function<void(std::size_t)>& job) {
  // The test runs before the decrement, so a count of 3 gives 2, 1, 0 and a count of 0 runs
  // nothing. A usual i >= 0 condition would never end with an unsigned index.
  for (std::size_t i = count; i-- > 0;) job(i);
}
void run_on_threads(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while earlier threads may still be
  // starting. The job is captured by reference, so every thread has to be joined before this
  // function returns.
  for (std::size_t i = count; i-- > 0;) threads.emplace_back([&job, i] { job(i); });
  for (auto& t : threads) t.join();
}
// The name is shown in the trace of a failing check. Keep the in-order runner first: the recovery
// search test takes the file left by the first runner as the reference for the others.
const std::vector<std::pair<std::string, ParallelFor>> kRunners = {
    {"in order", run_in_order}, {"reversed", run_reversed}, {"threads", run_on_threads}};

TEST_F(LoginTest, SignUpBuildsTheRecordAndLogsIn) {
  // The blanks around the name are expected to be trimmed, while the blank inside the password
  // must count as typed.
  auto made = signup_profile(path_, "  Alice ", "pw d", options_);
  ASSERT_TRUE(made) << made.error();
  const UnlockedProfile& u = made->profile;
  EXPECT_EQ(u.username, "Alice");
  EXPECT_EQ(public_key_from_private_key(u.private_key.view()), Result<std::string>(u.public_key));
  EXPECT_EQ(u.wallet_address, address_from_public_key(u.public_key));
  ASSERT_TRUE(made->recovery_phrase);
  const std::string phrase = plain(*made->recovery_phrase);
  // Normalising the new phrase must give it back unchanged, so what the user is shown is already
  // the form that is hashed and used as a secret.
  EXPECT_EQ(normalize_recovery_phrase(phrase), Result<std::string>(phrase));

  const ProfileStore store = stored();
  ASSERT_EQ(store.profiles.size(), 1u);
  const ProfileRecord& r = store.profiles[0];
  EXPECT_EQ(r.username, "Alice");
  EXPECT_EQ(r.wallet_address, u.wallet_address);
  EXPECT_EQ(r.public_key, u.public_key);
  // A set drops duplicates, so five entries prove that no two fields share a salt. Each is 32 hex
  // digits, which is 16 bytes.
  const std::set<std::string> salts = {r.password_salt_hex, r.encryption_salt_hex, r.recovery_salt_hex,
                                       r.recovery_encryption_salt_hex, r.recovery_phrase_encryption_salt_hex};
  EXPECT_EQ(salts.size(), 5u);
  for (const auto& s : salts) EXPECT_EQ(s.size(), 32u);
  expect_fields_open(r, "pw d", phrase, u.private_key);

  const std::string before = file_text();
  auto in = login_profile(path_, "ALICE", "pw d", options_);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->username, "Alice");  // the stored spelling
  EXPECT_EQ(in->private_key, u.private_key);
  EXPECT_EQ(file_text(), before);  // nothing to upgrade, nothing written
}

TEST_F(LoginTest, DefaultsWriteTheCurrentCount) {
  // No options are passed, so this is where the default repeat count is seen in the file. The
  // other tests pass the fixture's options, which write a count of 1 to keep the stretching quick.
  auto made = signup_profile(path_, "bob", "secret");
  ASSERT_TRUE(made) << made.error();
  const ProfileRecord r = stored().profiles.at(0);
  EXPECT_TRUE(r.password_hash_hex.starts_with("pbkdf2-sha256-v1$210000$"));
  // The prefix with its two dollar signs is 24 characters, and the 32-byte hash adds 64 hex
  // digits: 24 + 64 = 88.
  EXPECT_EQ(r.password_hash_hex.size(), 88u);
  EXPECT_TRUE(r.encrypted_private_key_hex.starts_with("chacha20poly1305-v1$210000$"));
  // After the prefix come a 12-byte nonce as 24 hex digits, one separator, and the sealed text.
  // The private key is sealed as its 64 hex characters, and the 16-byte tag makes 80 bytes, so 160
  // hex digits.
  EXPECT_EQ(r.encrypted_private_key_hex.size(), std::string_view("chacha20poly1305-v1$210000$").size() + 24 + 1 + 160);
  EXPECT_TRUE(r.recovery_hash_hex.starts_with("pbkdf2-sha256-v1$210000$"));
  EXPECT_TRUE(r.recovery_phrase_encrypted_hex.starts_with("chacha20poly1305-v1$210000$"));
  EXPECT_TRUE(login_profile(path_, "bob", "secret"));
}

TEST_F(LoginTest, SignUpAndPasswordLogInRules) {
  ASSERT_TRUE(signup_profile(path_, "carol", " pass ", options_));
  struct Case {
    std::string name;
    std::string password;
    std::string want;
  };
  // Besides blanks, the table fixes which message each input earns: a short password is refused
  // for its length and not as a wrong one, and a name of blanks only counts as no name.
  const std::vector<Case> login_cases = {
      {"carol", "pass", "invalid password"},  // blanks are part of the password
      {"carol", "abc", "password must be at least 4 characters"},
      {"dave", "pass", "profile not found"},
      {"   ", "pass", "username is required"},
      {std::string(65, 'c'), "pass", "username too long"},
  };
  // Taken after the sign-up, so the comparison below shows that refused log-ins leave the file
  // untouched.
  const std::string before = file_text();
  for (const auto& c : login_cases) {
    auto got = login_profile(path_, c.name, c.password, options_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << "/" << c.password;
  }
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(login_profile(path_, "CAROL", " pass ", options_));
  EXPECT_EQ(signup_profile(path_, "Carol", "pass", options_).error(), "username already registered");
  EXPECT_EQ(signup_profile(path_, "x", "abc", options_).error(), "password must be at least 4 characters");
  // Two characters pass the minimum of four because the length is counted in UTF-8 bytes.
  EXPECT_TRUE(signup_profile(path_, "eve", "\xc3\xa7\xc3\xa7", options_));  // 4 bytes
  // Only carol and eve are stored; the two refused sign-ups added nothing.
  EXPECT_EQ(stored().profiles.size(), 2u);
}

TEST_F(LoginTest, MissingFileAndFailedSave) {
  // A missing file answers like a store without profiles, and looking into it must not create it.
  EXPECT_EQ(login_profile(path_, "nobody", "pass", options_).error(), "profile not found");
  EXPECT_FALSE(std::filesystem::exists(path_));
  // With saving blocked, sign-up has to return the error and not a profile. Otherwise the user
  // would hold a key and a phrase that no file contains.
  block_saves();
  auto made = signup_profile(path_, "alice", "pass", options_);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("profile store save failed: ")) << made.error();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LoginTest, OlderFormsUpgradeWithTheSameSalts) {
  const KeyPair keys = generate_keypair();
  const std::string phrase = "amber anchor apple arch arrow atom badge balance bamboo beacon berry blade";
  // The record has all five protected fields in the older form. The password log-in can rewrite
  // only three of them and the phrase log-in the other two, so the test needs both log-ins to see
  // the whole record upgraded.
  const ProfileRecord old = legacy_record("Old", keys, "pass", phrase);
  store_records({{old}});

  auto in = login_profile(path_, "old", "pass", options_);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->private_key, keys.private_key);
  // The salts are compared with the old ones, and the new hash and payloads are opened with those
  // same salts. If an upgrade replaced a salt without redoing its field, the owner could no longer
  // get in.
  const ProfileRecord now = stored().profiles.at(0);
  EXPECT_EQ(now.password_salt_hex, old.password_salt_hex);
  EXPECT_TRUE(now.password_hash_hex.starts_with("pbkdf2-sha256-v1$1$"));
  EXPECT_EQ(verify_password_hash("pass", unhex(old.password_salt_hex), now.password_hash_hex), Result<bool>(true));
  EXPECT_EQ(now.encryption_salt_hex, old.encryption_salt_hex);
  EXPECT_TRUE(now.encrypted_private_key_hex.starts_with("chacha20poly1305-v1$1$"));
  EXPECT_EQ(open_field(now.encrypted_private_key_hex, "pass", old.encryption_salt_hex), keys.private_key);
  EXPECT_EQ(now.recovery_phrase_encryption_salt_hex, old.recovery_phrase_encryption_salt_hex);
  EXPECT_EQ(open_field(now.recovery_phrase_encrypted_hex, "pass", old.recovery_phrase_encryption_salt_hex), phrase);
  // Only the phrase opens the phrase-protected fields: the password log-in leaves them.
  EXPECT_EQ(now.recovery_hash_hex, old.recovery_hash_hex);
  EXPECT_EQ(now.recovery_encrypted_private_key_hex, old.recovery_encrypted_private_key_hex);

  // A second log-in finds the password fields already current and must not write again, although
  // the phrase-protected fields are still in the older form at this point.
  const std::string upgraded = file_text();
  ASSERT_TRUE(login_profile(path_, "old", "pass", options_));
  EXPECT_EQ(file_text(), upgraded);

  // The phrase log-in upgrades its own two fields, again with their salts.
  auto recovered = recover_profile_by_phrase(path_, phrase, options_);
  ASSERT_TRUE(recovered) << recovered.error().message;
  const ProfileRecord after = stored().profiles.at(0);
  EXPECT_EQ(after.recovery_salt_hex, old.recovery_salt_hex);
  EXPECT_TRUE(after.recovery_hash_hex.starts_with("pbkdf2-sha256-v1$1$"));
  EXPECT_EQ(verify_password_hash(phrase, unhex(old.recovery_salt_hex), after.recovery_hash_hex), Result<bool>(true));
  EXPECT_EQ(open_field(after.recovery_encrypted_private_key_hex, phrase, old.recovery_encryption_salt_hex),
            keys.private_key);
  EXPECT_TRUE(reported().empty());
}

TEST_F(LoginTest, DamagedOldPhrasePayloadDoesNotBlockTheOwner) {
  const KeyPair keys = generate_keypair();
  ProfileRecord old = legacy_record("old", keys, "pass", "a b c d e f g h i j k l");
  // The added "zz" makes the payload invalid hex from its first character, which is the position 0
  // named in the expected message. The rest of the record stays good, so the log-in itself can
  // succeed.
  old.recovery_phrase_encrypted_hex = "zz" + old.recovery_phrase_encrypted_hex;
  store_records({{old}});
  auto in = login_profile(path_, "old", "pass", options_);
  ASSERT_TRUE(in) << in.error();
  const ProfileRecord now = stored().profiles.at(0);
  // The upgrade goes field by field: the password hash is rewritten, while the phrase payload that
  // cannot be read is kept exactly as it was and the skip is reported once.
  EXPECT_TRUE(now.password_hash_hex.starts_with("pbkdf2-sha256-v1$"));
  EXPECT_EQ(now.recovery_phrase_encrypted_hex, old.recovery_phrase_encrypted_hex);
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0],
            "profile recovery phrase upgrade skipped for 'old': recovery phrase decrypt failed: "
            "private key decode failed: Invalid character 'z' at position 0");
}

TEST_F(LoginTest, EmptyPhraseFieldsStayEmptyAndEditedKeysAreCaught) {
  const KeyPair keys = generate_keypair();
  ProfileRecord r = legacy_record("plain", keys, "pass", "");
  // This makes a profile that never had a stored phrase. The upgrade during log-in must leave both
  // fields empty and not encrypt an empty phrase into them.
  r.recovery_phrase_encryption_salt_hex.clear();
  r.recovery_phrase_encrypted_hex.clear();
  ProfileRecord edited_key = legacy_record("edited", keys, "pass", "");
  // Each edited record has a single wrong field, so each error can be tied to its own check. Here
  // the public key belongs to another pair while the wallet address still fits the private key.
  edited_key.public_key = generate_keypair().public_key;
  ProfileRecord edited_address = legacy_record("moved", keys, "pass", "");
  edited_address.wallet_address = address_from_public_key("x");
  store_records({{r, edited_key, edited_address}});

  ASSERT_TRUE(login_profile(path_, "plain", "pass", options_));
  EXPECT_EQ(stored().profiles[0].recovery_phrase_encrypted_hex, "");
  EXPECT_EQ(stored().profiles[0].recovery_phrase_encryption_salt_hex, "");
  EXPECT_EQ(login_profile(path_, "edited", "pass", options_).error(), "stored public key mismatch");
  EXPECT_EQ(login_profile(path_, "moved", "pass", options_).error(), "stored wallet address mismatch");
  // The same edited record with a wrong password gives the password error, so the mismatch is only
  // told to someone who knows the password.
  EXPECT_EQ(login_profile(path_, "edited", "wrong", options_).error(), "invalid password");
}

TEST_F(LoginTest, UpgradeSaveFailureIsReportedOnly) {
  const KeyPair keys = generate_keypair();
  store_records({{legacy_record("old", keys, "pass", "a b c d e f g h i j k l")}});
  const std::string before = file_text();
  // Saves are blocked only once the older record is in the file. The log-in then unlocks the
  // profile, fails to store the upgrade, and must still succeed, since the older form remains
  // usable next time.
  block_saves();
  auto in = login_profile(path_, "old", "pass", options_);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(file_text(), before);
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_TRUE(reported()[0].starts_with("profile crypto upgrade save failed: ")) << reported()[0];
  // The store's own prefix must not appear inside the upgrade message, so the reader sees one
  // "save failed" and then the cause.
  EXPECT_EQ(reported()[0].find("profile store save failed"), std::string::npos);
}

TEST_F(LoginTest, RecoveryPhraseLogIn) {
  auto made = signup_profile(path_, "Alice", "pass", options_);
  ASSERT_TRUE(made);
  const std::string phrase = plain(*made->recovery_phrase);
  ProfileStore store = stored();
  // Records before and after it that must not get in the way.
  ProfileRecord no_recovery = legacy_record("norec", generate_keypair(), "pass", "");
  // An empty recovery salt marks a record without recovery data. The damaged record below does
  // carry a hash of the right phrase, but its salt "0g" is not hex, so it cannot be tested for a
  // match. Both are placed in front of Alice, so the search has to step over them to reach her.
  no_recovery.recovery_salt_hex.clear();
  ProfileRecord damaged = legacy_record("damaged", generate_keypair(), "pass", phrase);
  damaged.recovery_salt_hex = "0g";
  store.profiles.insert(store.profiles.begin(), {no_recovery, damaged});
  store_records(store);

  // Rebuilds the phrase with extra blanks, line breaks, tabs and capital letters. The search must
  // normalise it before hashing, or no record would match.
  std::string typed;
  for (auto word : split_unicode_whitespace(phrase)) typed += "  \n" + to_ascii_lower(word) + "\t";
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string before = file_text();
  auto in = recover_profile_by_phrase(path_, typed, options_);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->username, "Alice");
  EXPECT_EQ(in->private_key, made->profile.private_key);
  EXPECT_EQ(file_text(), before);

  const ProfileError not_recognized =
      profile_error("recovery phrase not recognized", ProfileErrorKind::phrase_not_recognized);
  EXPECT_EQ(recover_profile_by_phrase(path_, "a b c d e f g h i j k l", options_).error(), not_recognized);
  write_text("garbage");  // the word count is checked before the file is read
  EXPECT_EQ(recover_profile_by_phrase(path_, "a b c d e f g h i j k", options_).error(),
            profile_error("recovery phrase must contain 12 words"));
  // Without a file the answer is the same as for an unknown phrase, not a load error.
  std::filesystem::remove(path_);
  EXPECT_EQ(recover_profile_by_phrase(path_, phrase, options_).error(), not_recognized);
}

TEST_F(LoginTest, RecoveryDataMismatch) {
  auto a = signup_profile(path_, "a", "pass", options_);
  auto b = signup_profile(path_, "b", "pass", options_);
  ASSERT_TRUE(a && b);
  ProfileStore store = stored();
  // Record a gets b's public key and record b gets a's wallet address. The protected payloads are
  // untouched, so both phrases still open their private keys and the failure comes from comparing
  // the key with the public fields. Each record has one wrong field, which keeps the two messages
  // apart.
  store.profiles[0].public_key = store.profiles[1].public_key;
  store.profiles[1].wallet_address = store.profiles[0].wallet_address;
  store_records(store);
  EXPECT_EQ(recover_profile_by_phrase(path_, plain(*a->recovery_phrase), options_).error(),
            profile_error("recovery data mismatch"));
  EXPECT_EQ(recover_profile_by_phrase(path_, plain(*b->recovery_phrase), options_).error(),
            profile_error("recovery wallet mismatch"));
}

TEST_F(LoginTest, PrivateKeyLogIn) {
  auto made = signup_profile(path_, "Alice", "pass", options_);
  ASSERT_TRUE(made);
  const std::string key = plain(made->profile.private_key);
  const std::string before = file_text();
  struct Unlock {
    std::string key;
    std::optional<std::string_view> name;
  };
  // The key of a stored profile logs in without a new record, so "x" is not refused as a short
  // password. The name may be missing, blank or in other case; blanks around the key are dropped.
  // No phrase comes back, because none is created.
  for (const Unlock& c : std::vector<Unlock>{{key, std::nullopt}, {" " + key + "\n", "ALICE"}, {key, "  "}}) {
    auto in = import_profile_private_key(path_, c.key, c.name, "x", options_);
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->profile.username, "Alice");
    EXPECT_EQ(in->profile.private_key, key);
    EXPECT_FALSE(in->recovery_phrase);
  }
  EXPECT_EQ(file_text(), before);

  const KeyPair fresh = generate_keypair();
  std::string upper = plain(fresh.private_key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string key;
    std::optional<std::string_view> name;
    std::optional<std::string_view> password;
    std::string want;
  };
  // The first row uses the stored key with another name, which is refused and does not rename the
  // profile. The rows with the fresh key would create a profile, so name and password are now
  // required. Cutting one digit leaves 63, hence the odd-length error.
  const std::vector<Case> cases = {
      {key, "bob", "pass", "wallet already exists with a different local label"},
      {"", "bob", "pass", "private key is required"},
      {" \t", "bob", "pass", "private key is required"},
      {plain(fresh.private_key).substr(1), "bob", "pass",
       "private key invalid: Private key hex decode hatası: Odd number of digits"},
      {plain(fresh.private_key), std::nullopt, "pass", "username is required"},
      {plain(fresh.private_key), "bob", std::nullopt, "password must be at least 4 characters"},
      {plain(fresh.private_key), "alice", "pass", "username already registered"},
  };
  for (const auto& c : cases) {
    auto got = import_profile_private_key(path_, c.key, c.name, c.password, options_);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(file_text(), before);

  // A key typed in capitals gives the same public key and address as the lower-case one, but its
  // text is kept as typed. Both later log-ins return the capitals, so comparisons of private keys
  // as text depend on the spelling used at import.
  auto created = import_profile_private_key(path_, upper, " Bob ", "pass", options_);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->profile.username, "Bob");
  EXPECT_EQ(created->profile.private_key, upper);
  EXPECT_EQ(created->profile.public_key, fresh.public_key);
  EXPECT_EQ(created->profile.wallet_address, address_from_public_key(fresh.public_key));
  ASSERT_TRUE(created->recovery_phrase);
  EXPECT_EQ(login_profile(path_, "bob", "pass", options_)->private_key, upper);
  EXPECT_EQ(recover_profile_by_phrase(path_, plain(*created->recovery_phrase), options_)->private_key, upper);

  ProfileStore store = stored();
  // Bob's record keeps its wallet address but now holds Alice's public key. Importing Bob's key
  // still finds the record, by its address, and then stops at the public key.
  store.profiles[1].public_key = made->profile.public_key;
  store_records(store);
  EXPECT_EQ(import_profile_private_key(path_, fresh.private_key.view(), std::nullopt, std::nullopt, options_).error(),
            "profile public key mismatch");
}

TEST_F(LoginTest, ParallelSignUpsKeepEveryRecord) {
  constexpr int kThreads = 8;
  // An older-form profile whose log-ins save upgrades while the sign-ups run.
  store_records({{legacy_record("old", generate_keypair(), "pass", "a b c d e f g h i j k l")}});
  std::vector<std::thread> threads;
  // One slot for each of the 16 threads: sign-up i writes slot i and log-in i writes slot 8 + i.
  // No two threads share a string, so no lock is needed, and the slots are read only after the
  // joins.
  std::vector<std::string> errors(2 * kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto made = signup_profile(path_, "user" + std::to_string(i), "pass", options_);
      if (!made) errors[i] = made.error();
    });
    threads.emplace_back([&, i] {
      auto in = login_profile(path_, "old", "pass", options_);
      if (!in) errors[kThreads + i] = in.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const ProfileStore store = stored();
  // Eight new users and the older profile. If loading, changing and saving were not one step, two
  // writers could start from the same file and the later save would drop the other's record.
  EXPECT_EQ(store.profiles.size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_TRUE(is_current_password_hash(store.profiles.at(0).password_hash_hex));

  // Same name from many threads at once: exactly one wins.
  std::vector<std::thread> racers;
  std::atomic<int> won{0};
  for (int i = 0; i < kThreads; ++i) {
    // The name check and the save have to happen together, or two threads could both find the name
    // free. The total then grows by exactly one, to ten.
    racers.emplace_back([&] {
      if (signup_profile(path_, "Same", "pass", options_)) ++won;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(stored().profiles.size(), static_cast<std::size_t>(kThreads + 2));
}

TEST_F(LoginTest, SignUpStretchingsRunAtOnce) {
  for (const auto& [runner, run] : kRunners) {
    SCOPED_TRACE(runner);
    // Each runner starts without a file, so the same name can sign up again. The options are
    // copied so that the runner set here does not change the fixture's own.
    std::filesystem::remove(path_);
    ProfileOptions options = options_;
    options.parallel = run;
    auto made = signup_profile(path_, "carol", "pw d", options);
    ASSERT_TRUE(made) << made.error();
    const ProfileRecord r = stored().profiles.at(0);
    const std::string phrase = plain(*made->recovery_phrase);
    expect_fields_open(r, "pw d", phrase, made->profile.private_key);
    auto in = recover_profile_by_phrase(path_, phrase, options);
    ASSERT_TRUE(in) << in.error().message;
    EXPECT_EQ(in->private_key, made->profile.private_key);
  }
}

TEST_F(LoginTest, RecoverySearchAtOnceAnswersAsOneByOne) {
  auto a = signup_profile(path_, "a", "pass", options_);
  auto b = signup_profile(path_, "b", "pass", options_);
  auto c = signup_profile(path_, "c", "pass", options_);
  ASSERT_TRUE(a && b && c);
  const std::string pa = plain(*a->recovery_phrase), pb = plain(*b->recovery_phrase);
  const std::string pr = "m n o p q r s t u v w x";
  ProfileStore made = stored();
  ProfileRecord no_recovery = legacy_record("norec", generate_keypair(), "pass", "");
  no_recovery.recovery_salt_hex.clear();
  ProfileRecord damaged = legacy_record("damaged", generate_keypair(), "pass", pa);
  damaged.recovery_salt_hex = "0g";
  // b's phrase opens this copy of b first, which claims c's public key: a failure.
  ProfileRecord wrong_key = made.profiles[1];
  wrong_key.username = "wrongkey";
  wrong_key.public_key = made.profiles[2].public_key;
  // a's phrase also opens this later copy; the first in file order wins.
  ProfileRecord a_again = made.profiles[0];
  a_again.username = "a-again";
  // An older-form phrase hash, rewritten on a match.
  const KeyPair old_keys = generate_keypair();
  ProfileRecord old = legacy_record("old", old_keys, "pass", pr);
  // The private key copy is put in the current form, which leaves the phrase hash as the field to
  // rewrite. That hash depends only on phrase, salt and count, so every runner should write the
  // same bytes and the files can be compared.
  old.recovery_encrypted_private_key_hex =
      encrypt_profile_secret(old_keys.private_key.view(), pr, unhex(old.recovery_encryption_salt_hex), 1);
  // The order of the records is part of the test: unusable ones first, the false copy before b,
  // and the second copy of a last. The name "a-again" would show that the wrong one of a's two
  // records answered.
  store_records({{no_recovery, damaged, wrong_key, made.profiles[0], made.profiles[1], old, a_again}});
  const std::string original = file_text();

  struct Case {
    std::string phrase;
    std::string expected;  // user name, or the error text
    ProfileErrorKind kind = ProfileErrorKind::other;
  };
  const std::vector<Case> cases = {
      {pa, "a"},
      {pb, "recovery data mismatch"},
      {pr, "old"},
      {"a b c d e f g h i j k l", "recovery phrase not recognized", ProfileErrorKind::phrase_not_recognized},
      {"a b c d e f g h i j k", "recovery phrase must contain 12 words"},
  };
  for (const Case& k : cases) {
    std::string first_file;
    for (const auto& [runner, run] : kRunners) {
      SCOPED_TRACE(k.phrase + " / " + runner);
      // Restores the starting file for every runner, because a match on the older record rewrites
      // it and the next runner would find nothing left to upgrade.
      write_text(original);
      ProfileOptions options = options_;
      options.parallel = run;
      auto in = recover_profile_by_phrase(path_, k.phrase, options);
      EXPECT_EQ(in ? in->username : in.error().message, k.expected);
      if (in) {
        // The key and the record must belong together, which would fail if results of jobs running
        // at once were mixed up.
        EXPECT_EQ(public_key_from_private_key(in->private_key.view()), Result<std::string>(in->public_key));
      } else {
        EXPECT_EQ(in.error().kind, k.kind);
      }
      if (first_file.empty()) first_file = file_text();
      EXPECT_EQ(file_text(), first_file);
    }
    // Only the phrase of the older record may change the file; the other matches and all failures
    // leave it as it was.
    EXPECT_EQ(first_file != original, k.phrase == pr);
  }
}

TEST_F(LoginTest, UnparsableFileIsMovedAsideBeforeANewProfile) {
  write_text("{\"profiles\": [ broken");
  // A log-in only reports the broken file and leaves it in place. Sign-up has to write, so it
  // first moves the file aside, which keeps the old text, and then starts a new store holding one
  // record.
  EXPECT_TRUE(login_profile(path_, "a", "pass", options_).error().starts_with(
      "profile store load failed: profile store parse failed: "));
  EXPECT_EQ(file_text(), "{\"profiles\": [ broken");
  ASSERT_TRUE(signup_profile(path_, "a", "pass", options_));
  EXPECT_EQ(stored().profiles.size(), 1u);
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_TRUE(reported()[0].starts_with("profile store moved aside to ")) << reported()[0];
}

}  // namespace
}  // namespace qeln
