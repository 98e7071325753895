/*
 * Checks changing a password and exporting the recovery phrase, by editing stored records and
 * reading them back. A change must replace what the password protects and leave what the phrase
 * protects, so each test confirms the outcome through log-in, recovery or export. The refusals
 * also fix the order of the checks, and a race between two changes shows that one of them wins as
 * a whole.
 */
#include "profile/password.h"

#include <gtest/gtest.h>

#include <thread>

#include "ledger/hex.h"
#include "profile/custody.h"
#include "profile/login.h"
#include "profile_fixture.h"

namespace qeln {
namespace {

using PasswordTest = testing::ProfileTest;
using testing::plain;

std::vector<std::uint8_t> unhex(std::string_view hex) { return *hex_decode(hex); }

TEST_F(PasswordTest, ChangeReprotectsPasswordFieldsOnly) {
  auto made = signup_profile(path_, "Alice", "old pass", options_);
  ASSERT_TRUE(made);
  const std::string phrase = plain(*made->recovery_phrase);
  // Taken before the change so that every field can be compared. The three password-guarded fields
  // get new salts; the recovery hash, the second private key copy and their salts stay the same,
  // which is why the phrase from sign-up still recovers the profile.
  const ProfileRecord before = stored().profiles.at(0);

  ASSERT_TRUE(change_profile_password(path_, "alice", "old pass", "new pass", options_));
  const ProfileRecord after = stored().profiles.at(0);
  EXPECT_EQ(after.username, before.username);
  EXPECT_EQ(after.wallet_address, before.wallet_address);
  EXPECT_EQ(after.public_key, before.public_key);
  EXPECT_NE(after.password_salt_hex, before.password_salt_hex);
  EXPECT_NE(after.encryption_salt_hex, before.encryption_salt_hex);
  EXPECT_NE(after.recovery_phrase_encryption_salt_hex, before.recovery_phrase_encryption_salt_hex);
  EXPECT_EQ(after.recovery_salt_hex, before.recovery_salt_hex);
  EXPECT_EQ(after.recovery_hash_hex, before.recovery_hash_hex);
  EXPECT_EQ(after.recovery_encryption_salt_hex, before.recovery_encryption_salt_hex);
  EXPECT_EQ(after.recovery_encrypted_private_key_hex, before.recovery_encrypted_private_key_hex);

  EXPECT_EQ(login_profile(path_, "alice", "old pass", options_).error(), "invalid password");
  EXPECT_EQ(login_profile(path_, "alice", "new pass", options_)->private_key, made->profile.private_key);
  EXPECT_EQ(recover_profile_by_phrase(path_, phrase, options_)->private_key, made->profile.private_key);
  // The stored phrase must have been encrypted again under the new password. Had the change left
  // it behind, log-in would still work but export would fail.
  EXPECT_EQ(export_recovery_phrase(path_, "alice", "new pass"), ProfileResult<std::string>(phrase));

  // The same password again still replaces salts, hash and payloads.
  ASSERT_TRUE(change_profile_password(path_, "alice", "new pass", "new pass", options_));
  const ProfileRecord same = stored().profiles.at(0);
  EXPECT_NE(same.password_salt_hex, after.password_salt_hex);
  EXPECT_NE(same.password_hash_hex, after.password_hash_hex);
  EXPECT_NE(same.encrypted_private_key_hex, after.encrypted_private_key_hex);
  EXPECT_NE(same.recovery_phrase_encrypted_hex, after.recovery_phrase_encrypted_hex);
}

TEST_F(PasswordTest, ChangeRefusals) {
  ASSERT_TRUE(signup_profile(path_, "alice", "pass", options_));
  const std::string before = file_text();
  struct Case {
    std::string name, old_password, new_password, want;
  };
  // The first row has both a wrong old password and a short new one, and the length error wins. In
  // the second row the short old password is refused for its length and is not called invalid.
  const std::vector<Case> cases = {
      {"alice", "wrong", "abc", "password must be at least 4 characters"},  // checked first
      {"alice", "abc", "good pass", "password must be at least 4 characters"},
      {"alice", "wrong", "good pass", "invalid password"},
      {"bob", "pass", "good pass", "profile not found"},
      {" ", "pass", "good pass", "username is required"},
  };
  for (const auto& c : cases) {
    auto got = change_profile_password(path_, c.name, c.old_password, c.new_password, options_);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(PasswordTest, ProfilesWithoutAWholePhrase) {
  ASSERT_TRUE(signup_profile(path_, "none", "pass", options_));
  ASSERT_TRUE(signup_profile(path_, "half", "pass", options_));
  ProfileStore store = stored();
  // "none" loses both phrase fields. "half" keeps its encrypted phrase but has only blanks for a
  // salt, so that payload can no longer be opened and the profile counts as having no phrase.
  store.profiles[0].recovery_phrase_encryption_salt_hex.clear();
  store.profiles[0].recovery_phrase_encrypted_hex.clear();
  store.profiles[1].recovery_phrase_encryption_salt_hex = " \t";  // blank counts as empty
  store_records(store);

  for (const char* name : {"none", "half"}) {
    // A wrong password is answered first, so only the owner learns that no phrase is stored.
    EXPECT_EQ(export_recovery_phrase(path_, name, "wrong").error(), profile_error("invalid password")) << name;
    EXPECT_EQ(export_recovery_phrase(path_, name, "pass").error(),
              profile_error("recovery phrase not available", ProfileErrorKind::phrase_not_available))
        << name;
    ASSERT_TRUE(change_profile_password(path_, name, "pass", "next", options_)) << name;
    // The pointer found below points into this copy of the store, so the copy must stay alive
    // while the pointer is used.
    const ProfileStore now = stored();
    const ProfileRecord* r = find_profile_by_username(now.profiles, name);
    ASSERT_NE(r, nullptr);
    // The change succeeds without a phrase and tidies both fields to empty strings; for "half"
    // this also drops the payload that could not be opened.
    EXPECT_EQ(r->recovery_phrase_encryption_salt_hex, "");
    EXPECT_EQ(r->recovery_phrase_encrypted_hex, "");
    EXPECT_TRUE(login_profile(path_, name, "next", options_));
  }
}

TEST_F(PasswordTest, ExportChecksAndNormalisesThePhrase) {
  auto made = signup_profile(path_, "alice", "pass", options_);
  ASSERT_TRUE(made);
  const std::string phrase = plain(*made->recovery_phrase);
  ProfileStore store = stored();
  // A reference into the local copy: an edit reaches the file only with the next store_records,
  // and adding profiles to the store could leave the reference dangling. The edits build on each
  // other, so the order of the steps below matters.
  ProfileRecord& r = store.profiles[0];

  // A stored phrase with extra blanks and capitals comes out normalised.
  std::string sloppy = "  " + phrase + " \n";
  for (char& c : sloppy) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.recovery_phrase_encrypted_hex = encrypt_profile_secret(sloppy, "pass", unhex(r.recovery_phrase_encryption_salt_hex), 1);
  store_records(store);
  EXPECT_EQ(export_recovery_phrase(path_, "alice", "pass"), ProfileResult<std::string>(phrase));

  // A phrase hash of other words fails the integrity check; no hash, no check.
  r.recovery_hash_hex = hash_password_pbkdf2("a b c d e f g h i j k l", unhex(r.recovery_salt_hex), 1);
  store_records(store);
  EXPECT_EQ(export_recovery_phrase(path_, "alice", "pass").error(),
            profile_error("recovery phrase integrity check failed"));
  r.recovery_hash_hex.clear();
  store_records(store);
  EXPECT_EQ(export_recovery_phrase(path_, "alice", "pass"), ProfileResult<std::string>(phrase));

  // A stored phrase without twelve words blocks both operations.
  r.recovery_phrase_encrypted_hex = encrypt_profile_secret("one two", "pass", unhex(r.recovery_phrase_encryption_salt_hex), 1);
  store_records(store);
  EXPECT_EQ(export_recovery_phrase(path_, "alice", "pass").error(),
            profile_error("recovery phrase must contain 12 words"));
  EXPECT_EQ(change_profile_password(path_, "alice", "pass", "next", options_).error(),
            "recovery phrase must contain 12 words");
  // Three digits cannot form whole bytes, hence the odd-length error. This step comes last because
  // the earlier ones decode the same salt with unhex, which needs valid hex.
  r.recovery_phrase_encryption_salt_hex = "xyz";
  store_records(store);
  EXPECT_EQ(change_profile_password(path_, "alice", "pass", "next", options_).error(),
            "recovery phrase decode failed: Odd number of digits");
}

TEST_F(PasswordTest, RacingChangesLeaveOneWinner) {
  // Repeating the race gives the threads more chances to overlap. Each round signs up a new name,
  // so both changes start again from the password "pass".
  for (int round = 0; round < 10; ++round) {
    const std::string name = "racer" + std::to_string(round);
    auto made = signup_profile(path_, name, "pass", options_);
    ASSERT_TRUE(made);
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    Status results[2];
    std::thread a([&] { results[0] = change_profile_password(path_, name, "pass", "first", options_); });
    std::thread b([&] { results[1] = change_profile_password(path_, name, "pass", "second", options_); });
    a.join();
    b.join();
    // Exactly one change may succeed. The second one must check its old password against the
    // record the first has saved, where "pass" no longer fits, so it ends with "invalid password"
    // and does not overwrite the winner.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const Status& lost = results[0] ? results[1] : results[0];
    EXPECT_EQ(lost.error(), "invalid password");
    const std::string winner = results[0] ? "first" : "second";
    const std::string loser = results[0] ? "second" : "first";
    // Log-in and export both answer to the winning password, so the private key and the phrase
    // were re-encrypted by the same change and the record is not a mixture of the two.
    EXPECT_EQ(login_profile(path_, name, winner, options_)->private_key, made->profile.private_key);
    EXPECT_EQ(login_profile(path_, name, loser, options_).error(), "invalid password");
    EXPECT_EQ(export_recovery_phrase(path_, name, winner), ProfileResult<std::string>(plain(*made->recovery_phrase)));
  }
}

}  // namespace
}  // namespace qeln
