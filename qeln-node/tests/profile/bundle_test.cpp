/*
 * Moves profiles between two store files by way of encrypted bundles and checks what is copied,
 * what is refused and what may reach the disk. Typically a profile is signed up in path_, exported
 * under its password and imported, changed or unchanged, into other_path_, which stands for a
 * second node. Sign-up has to come before export, which reads the stored record. Refusals are
 * compared by error text, so the order in which import makes its checks is pinned as well.
 */
#include "profile/bundle.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/json_record.h"
#include "ledger/sha256.h"
#include "profile/custody.h"
#include "profile/login.h"
#include "profile/password.h"
#include "profile/profile_json.h"
#include "profile_fixture.h"

namespace qeln {
namespace {

using testing::plain;

class BundleTest : public testing::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    other_ = dir_ / "other-node";
    // Only the directory is made, not profile.json. Import has to create the file itself, and
    // ImportChecksInOrder relies on its absence to show that refused imports write nothing.
    std::filesystem::create_directory(other_);
    other_path_ = other_ / "profile.json";
  }
  // Uses EXPECT because a fatal assertion needs a function that returns void. On failure the
  // caller gets a default bundle and the test goes on, instead of reading a value that is not
  // there.
  EncryptedProfileBundle exported(std::string_view name, std::string_view password) {
    auto b = export_profile_bundle(path_, name, password, options_);
    EXPECT_TRUE(b) << b.error();
    return b.value_or(EncryptedProfileBundle{});
  }
  std::filesystem::path other_;
  std::filesystem::path other_path_;
};

TEST_F(BundleTest, ExportedBundleImportsOnAnotherNode) {
  auto made = signup_profile(path_, "alice", "pass", options_);
  ASSERT_TRUE(made);
  const std::string store_before = file_text();
  const EncryptedProfileBundle b = exported("  ALICE ", "pass");
  EXPECT_EQ(file_text(), store_before);
  EXPECT_EQ(b.username, "ALICE");  // the caller's spelling, trimmed
  const ProfileRecord r = stored().profiles.at(0);
  // Equal texts mean the record is copied as stored. Encrypting again would draw a fresh nonce and
  // give a different phrase text.
  EXPECT_EQ(b.password_hash_hex, r.password_hash_hex);
  EXPECT_EQ(b.recovery_phrase_encrypted_hex, r.recovery_phrase_encrypted_hex);
  EXPECT_EQ(b.metadata.bundle_version, 1u);
  EXPECT_NEAR(static_cast<double>(b.metadata.exported_at_unix), static_cast<double>(unix_now_secs()), 5.0);

  // Through the text form, as a user would carry it.
  const std::string text = profile_bundle_to_json_text(b);
  EXPECT_TRUE(text.starts_with("{\n  \"username\": \"ALICE\",\n  \"wallet_address\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"metadata\": {\n    \"bundle_version\": 1,\n    \"exported_at_unix\": " +
                             std::to_string(b.metadata.exported_at_unix) + "\n  }\n}"))
      << text;
  auto read_back = parse_profile_bundle(text);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, b);

  auto in = import_profile_bundle(other_path_, *read_back, "pass", options_);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->username, "ALICE");
  EXPECT_EQ(in->private_key, made->profile.private_key);
  auto login = login_profile(other_path_, "alice", "pass", options_);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->username, "ALICE");
  EXPECT_EQ(login->private_key, made->profile.private_key);
  // The second node never saw the phrase before, so recovery works only because the bundle carried
  // the recovery fields.
  EXPECT_EQ(recover_profile_by_phrase(other_path_, plain(*made->recovery_phrase), options_)->username, "ALICE");
  EXPECT_EQ(export_recovery_phrase(other_path_, "alice", "pass"), ProfileResult<std::string>(plain(*made->recovery_phrase)));

  // Back on the exporting node.
  EXPECT_EQ(import_profile_bundle(path_, b, "pass", options_).error(), "username already registered");
  // The unchanged bundle clashes on both name and wallet and is refused for the name, so the name
  // is checked first. A free name is needed to reach the wallet check.
  EncryptedProfileBundle renamed = b;
  renamed.username = "alice2";
  EXPECT_EQ(import_profile_bundle(path_, renamed, "pass", options_).error(), "wallet already imported");
  EXPECT_EQ(file_text(), store_before);
}

TEST_F(BundleTest, ObjectFormHasSortedKeysAndLeavesAbsentOut) {
  ASSERT_TRUE(signup_profile(path_, "alice", "pass", options_));
  EncryptedProfileBundle b = exported("alice", "pass");
  // One optional member is dropped to show that absence means no key at all in either form, not a
  // key with null.
  b.recovery_hash_hex.reset();
  const std::string compact = json::to_json(serialize_profile_bundle(b));
  // encrypted_private_key_hex sorts before encryption_salt_hex, since e comes before i where they
  // first differ, and so opens the object. The 1 after the tag is the iteration count.
  EXPECT_TRUE(compact.starts_with("{\"encrypted_private_key_hex\":\"chacha20poly1305-v1$1$")) << compact;
  EXPECT_NE(compact.find("\"metadata\":{\"bundle_version\":1,\"exported_at_unix\":"), std::string::npos);
  EXPECT_EQ(compact.find("recovery_hash_hex"), std::string::npos);
  EXPECT_EQ(profile_bundle_to_json_text(b).find("recovery_hash_hex"), std::string::npos);
  EXPECT_EQ(parse_profile_bundle(compact), Result<EncryptedProfileBundle>(b));
}

TEST_F(BundleTest, ReadingBundles) {
  // The seven members without which parsing fails. The values are no real keys or hex data: the
  // parser checks shape and types, and import judges the contents.
  const std::string required =
      R"("username": "u", "wallet_address": "w", "public_key": "p", "password_salt_hex": "1",
         "password_hash_hex": "2", "encryption_salt_hex": "3", "encrypted_private_key_hex": "4")";
  const std::string meta = R"("metadata": {"bundle_version": 1, "exported_at_unix": 0})";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Unknown keys are skipped at both levels, and version 7 parses because the version is judged at
  // import. 18446744073709551615 is the largest unsigned 64-bit value and fits, while 4294967296
  // is 2^32, one too many for the 32-bit version. The row with a null username lacks other members
  // too, yet reports the type error, since that is met while reading and missing members are
  // looked for afterwards. An array is read by position: seven required elements, six optional
  // ones and the metadata make 14.
  const std::vector<Case> cases = {
      {"{" + required + ", " + meta + R"(, "note": {"x": [1]}})", ""},
      {"{" + required + R"(, "recovery_salt_hex": null, )" + meta + "}", ""},
      {"{" + required + R"(, "metadata": {"bundle_version": 7, "exported_at_unix": 18446744073709551615, "z": 0}})", ""},
      {R"(["u", "w", "p", "1", "2", "3", "4", null, null, null, null, null, "e", [1, 5]])", ""},
      {"{" + required + R"(, "username": "v", )" + meta + "}", "duplicate field `username`"},
      {"{" + required + "}", "missing field `metadata`"},
      {R"({"username": "u", )" + meta + "}", "missing field `wallet_address`"},
      {"{" + required + R"(, "metadata": {}})", "missing field `bundle_version`"},
      {"{" + required + R"(, "metadata": {"bundle_version": 1}})", "missing field `exported_at_unix`"},
      {"{" + required + R"(, "metadata": {"bundle_version": 1, "exported_at_unix": -1}})", "invalid value: integer `-1`"},
      {"{" + required + R"(, "metadata": {"bundle_version": 4294967296, "exported_at_unix": 1}})", "invalid value"},
      {"{" + required + R"(, "recovery_salt_hex": 5, )" + meta + "}", "invalid type: integer `5`, expected a string"},
      {R"({"username": null, )" + meta + "}", "invalid type: null, expected a string"},
      {R"(["u", "w", "p", "1", "2", "3", "4", null, null, null, null, null, "e"])",
       "invalid length 13, expected struct EncryptedProfileBundle with 14 elements"},
  };
  for (const auto& c : cases) {
    auto b = parse_profile_bundle(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(b) << c.text << "\n -> " << b.error();
    } else {
      ASSERT_FALSE(b) << c.text;
      EXPECT_TRUE(b.error().starts_with(c.error)) << c.text << "\n -> " << b.error();
    }
  }
  // Picks the accepted array row by its index, so a row added above it in the table must move this
  // number too.
  auto positional = parse_profile_bundle(cases[3].text);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->recovery_phrase_encrypted_hex, std::optional<std::string>("e"));
  EXPECT_FALSE(positional->recovery_salt_hex);
  EXPECT_EQ(positional->metadata, (ProfileBundleMetadata{1, 5}));
}

TEST_F(BundleTest, ImportChecksInOrder) {
  ASSERT_TRUE(signup_profile(path_, "alice", "pass", options_));
  const EncryptedProfileBundle good = exported("alice", "pass");
  std::string upper_key = good.public_key;
  // Aims for a key that differs only in letter case, because the keys are compared as text. The
  // cast keeps toupper within the range it accepts.
  upper_key[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_key[5])));
  // A digit has no capital, so if character 5 is one, character 2 is swapped instead and the row
  // still has a real difference.
  if (upper_key == good.public_key) upper_key[2] = upper_key[2] == 'a' ? 'b' : 'a';
  struct Case {
    std::function<void(EncryptedProfileBundle&)> edit;
    std::string password;
    std::string want;
  };
  // The first three rows carry version 2: a password of three bytes is refused before the version
  // is looked at, while two two-byte letters make four bytes and get past that check. The blank
  // before the wallet address passes the missing check but fails later, since the comparison does
  // not trim. 4000000000 fits in 32 bits and would parse, so it is the limit that stops it.
  const std::vector<Case> cases = {
      {[](auto& b) { b.metadata.bundle_version = 2; }, "abc", "password must be at least 4 characters"},
      {[](auto& b) { b.metadata.bundle_version = 2; }, "\xc3\xa7\xc3\xa7", "unsupported profile bundle version"},
      {[](auto& b) { b.metadata.bundle_version = 2; }, "pass", "unsupported profile bundle version"},
      {[](auto& b) { b.username = " "; }, "pass", "username is required"},
      {[](auto& b) { b.wallet_address = " \t"; }, "pass", "bundle wallet address missing"},
      {[](auto& b) { b.public_key = ""; }, "pass", "bundle public key missing"},
      {[](auto& b) { b.password_salt_hex = " "; }, "pass", "bundle crypto fields missing"},
      {[](auto& b) { b.encrypted_private_key_hex = ""; }, "pass", "bundle crypto fields missing"},
      {[](auto& b) { b.password_salt_hex = "abc"; }, "pass", "bundle password salt decode failed: Odd number of digits"},
      {[](auto&) {}, "wrong", "invalid password"},
      {[](auto& b) { b.password_hash_hex = "pbkdf2-sha256-v1$x$00"; }, "pass",
       "password hash iteration parse failed: invalid digit found in string"},
      {[](auto& b) { b.encryption_salt_hex = "0g"; }, "pass",
       "bundle encryption salt decode failed: Invalid character 'g' at position 1"},
      {[](auto& b) { b.encrypted_private_key_hex += "0"; }, "pass",
       "encrypted ciphertext decode failed: Odd number of digits"},
      {[&](auto& b) { b.public_key = upper_key; }, "pass", "bundle public key mismatch"},
      {[](auto& b) { b.wallet_address = " " + b.wallet_address; }, "pass", "bundle wallet address mismatch"},
      // Outside texts may not tie the node up with huge counts, in any member.
      {[](auto& b) { b.password_hash_hex = "pbkdf2-sha256-v1$4000000000$00"; }, "pass",
       "iteration count 4000000000 exceeds the limit of 10000000"},
      {[](auto& b) { b.recovery_hash_hex = "pbkdf2-sha256-v1$10000001$00"; }, "pass",
       "iteration count 10000001 exceeds the limit of 10000000"},
  };
  for (const auto& c : cases) {
    EncryptedProfileBundle b = good;
    c.edit(b);
    auto got = import_profile_bundle(other_path_, b, c.password, options_);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(other_path_));

  // A private key that is no key at all, under the right password.
  EncryptedProfileBundle junk = good;
  // Salt and ciphertext are replaced together, because the ciphertext opens only with the salt it
  // was made with. The password hash stays that of the good bundle, so the password passes and
  // decryption yields zz. The error then comes from reading zz as hex.
  const Salt salt = new_salt();
  junk.encryption_salt_hex = to_hex(salt);
  junk.encrypted_private_key_hex = encrypt_profile_secret("zz", "pass", salt, 1);
  EXPECT_EQ(import_profile_bundle(other_path_, junk, "pass", options_).error(),
            "bundle private key invalid: Private key hex decode hatası: Invalid character 'z' at position 0");
}

TEST_F(BundleTest, RecoveryTextsTravelAsTheyAre) {
  ASSERT_TRUE(signup_profile(path_, "alice", "pass", options_));
  ProfileStore store = stored();
  ProfileRecord& r = store.profiles[0];
  // Members cleared here are exported as absent, so not even their names may appear in the bundle
  // text below.
  r.recovery_salt_hex = r.recovery_hash_hex = r.recovery_encryption_salt_hex = "";
  r.recovery_encrypted_private_key_hex = r.recovery_phrase_encryption_salt_hex = r.recovery_phrase_encrypted_hex = "";
  store_records(store);
  const EncryptedProfileBundle bare = exported("alice", "pass");
  const std::string text = profile_bundle_to_json_text(bare);
  EXPECT_EQ(text.find("recovery"), std::string::npos) << text;

  EncryptedProfileBundle mixed = bare;
  mixed.recovery_salt_hex = " \t";  // white space only: stored as it is
  auto in = import_profile_bundle(other_path_, mixed, "pass", options_);
  ASSERT_TRUE(in) << in.error();
  const ProfileRecord imported = ProfileStore(*load_profile_store(other_path_)).profiles.at(0);
  // Import neither trims nor drops the white space, and an absent member is stored as an empty
  // text.
  EXPECT_EQ(imported.recovery_salt_hex, " \t");
  EXPECT_EQ(imported.recovery_hash_hex, "");
  auto again = export_profile_bundle(other_path_, "alice", "pass", options_);
  ASSERT_TRUE(again) << again.error();
  // Export is where blank turns into absent, so the white space kept by the second store does not
  // come back out.
  EXPECT_FALSE(again->recovery_salt_hex);
  EXPECT_EQ(export_recovery_phrase(other_path_, "alice", "pass").error(),
            profile_error("recovery phrase not available", ProfileErrorKind::phrase_not_available));
}

TEST_F(BundleTest, OlderFormsImportUnchangedAndUpgradeOnFirstLogIn) {
  const KeyPair keys = generate_keypair();
  const Salt salt1 = new_salt();
  const Salt salt2 = new_salt();
  EncryptedProfileBundle b;
  b.username = "old";
  b.public_key = keys.public_key;
  b.wallet_address = address_from_public_key(keys.public_key);
  b.password_salt_hex = to_hex(salt1);
  // The older hash is a single SHA-256 over the salt bytes followed by the password bytes, written
  // as bare hex with no tag or count. With the password first the digest would not match.
  std::vector<std::uint8_t> salted(salt1.begin(), salt1.end());
  for (char c : std::string_view("pass")) salted.push_back(static_cast<std::uint8_t>(c));
  b.password_hash_hex = to_hex(sha256(salted));
  b.encryption_salt_hex = to_hex(salt2);
  // salt1 belongs to the password hash and salt2 to the sealed key. Swapping them would make the
  // password check fail.
  b.encrypted_private_key_hex = encrypt_profile_secret(keys.private_key.view(), "pass", salt2, 1);
  auto in = import_profile_bundle(other_path_, b, "pass", options_);
  ASSERT_TRUE(in) << in.error();
  // Import has checked the password but still copies the older digest as it is. The log-in below
  // replaces it with the tagged form and keeps the salt.
  EXPECT_EQ(ProfileStore(*load_profile_store(other_path_)).profiles.at(0).password_hash_hex, b.password_hash_hex);
  ASSERT_TRUE(login_profile(other_path_, "old", "pass", options_));
  const ProfileRecord upgraded = ProfileStore(*load_profile_store(other_path_)).profiles.at(0);
  EXPECT_TRUE(upgraded.password_hash_hex.starts_with("pbkdf2-sha256-v1$"));
  EXPECT_EQ(upgraded.password_salt_hex, b.password_salt_hex);
}

// The texts users see most, each from the operation that gives it.
TEST_F(BundleTest, ErrorTextTable) {
  auto made = signup_profile(path_, "Alice", "pass", options_);
  ASSERT_TRUE(made);
  const EncryptedProfileBundle bundle = exported("Alice", "pass");
  EncryptedProfileBundle v2 = bundle;
  // Alice is already registered in path_, so the version message shows that the version is checked
  // before the name.
  v2.metadata.bundle_version = 2;
  EncryptedProfileBundle renamed = bundle;
  renamed.username = "Someone";
  const std::string key = plain(made->profile.private_key);
  struct Case {
    std::string want;
    std::function<Result<std::string>()> run;
  };
  // Brings results of different types down to one, so that a single table can hold them. A success
  // becomes a value, which makes the ASSERT_FALSE in the loop fail.
  auto err = [](auto result) -> Result<std::string> {
    if (result) return "succeeded";
    // The branch has to be chosen at compile time, because a plain string error has no message
    // member. error() gives a reference, which is stripped before the types are compared.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(result.error())>, ProfileError>) {
      return std::unexpected(result.error().message);
    } else {
      return std::unexpected(result.error());
    }
  };
  // The lambdas delay the calls until the loop, after the file text has been saved. Twelve single
  // letters pass the word count and fail in the lookup, while three words fail the count. The name
  // bob is free, so that refusal comes from the wallet, already stored under Alice.
  const std::vector<Case> cases = {
      {"invalid password", [&] { return err(login_profile(path_, "Alice", "wrong", options_)); }},
      {"username already registered", [&] { return err(signup_profile(path_, "aLICE", "pass", options_)); }},
      {"recovery phrase not recognized",
       [&] { return err(recover_profile_by_phrase(path_, "a b c d e f g h i j k l", options_)); }},
      {"recovery phrase must contain 12 words",
       [&] { return err(recover_profile_by_phrase(path_, "a b c", options_)); }},
      {"wallet already exists with a different local label",
       [&] { return err(import_profile_private_key(path_, key, "bob", "pass", options_)); }},
      {"unsupported profile bundle version", [&] { return err(import_profile_bundle(path_, v2, "pass", options_)); }},
      {"wallet already imported", [&] { return err(import_profile_bundle(path_, renamed, "pass", options_)); }},
  };
  const std::string before = file_text();
  for (const auto& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(file_text(), before) << c.want;
  }
}

TEST_F(BundleTest, NoSecretStandsInTheFileInTheClear) {
  std::vector<std::string> secrets = {"first secret", "second secret", "third secret"};
  // Captures secrets by reference, so each call also looks for the keys and phrases added since
  // the last one.
  auto check = [&](const std::filesystem::path& path, std::string_view step) {
    std::ifstream in(path, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // Without this an unreadable or empty file would pass, as nothing can be found in it.
    ASSERT_FALSE(text.empty()) << step;
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << step << ": " << s;
  };
  auto made = signup_profile(path_, "alice", "first secret", options_);
  ASSERT_TRUE(made);
  secrets.push_back(plain(made->profile.private_key));
  secrets.push_back(plain(*made->recovery_phrase));
  check(path_, "sign-up");
  ASSERT_TRUE(login_profile(path_, "alice", "first secret", options_));
  check(path_, "log-in");
  // From here on the profile opens with the second password, which the export further down has to
  // use.
  ASSERT_TRUE(change_profile_password(path_, "alice", "first secret", "second secret", options_));
  check(path_, "password change");
  auto keyed =
      import_profile_private_key(path_, generate_keypair().private_key.view(), "bob", "third secret", options_);
  ASSERT_TRUE(keyed);
  secrets.push_back(plain(keyed->profile.private_key));
  secrets.push_back(plain(*keyed->recovery_phrase));
  check(path_, "private-key log-in");
  auto b = export_profile_bundle(path_, "alice", "second secret", options_);
  ASSERT_TRUE(b);
  ASSERT_TRUE(import_profile_bundle(other_path_, *b, "second secret", options_));
  check(other_path_, "bundle import");
  // The bundle text is meant to leave the node, so it is held to the same rule as the stored file.
  const std::string text = profile_bundle_to_json_text(*b);
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "bundle: " << s;
}

}  // namespace
}  // namespace qeln
