/*
 * Runs the profile store against real files in a folder made fresh for the test. Records go out
 * through a save and come back through a load, with the exact JSON text, the file mode and the
 * error texts checked on the way. Username lookup and validation are checked on their own and then
 * together in a single-record load. The locked update ties it together: load, change, save, and
 * what stays on disk when one of these steps fails.
 */
#include "profile/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "profile_fixture.h"

namespace qeln {
namespace {

using StoreTest = testing::ProfileTest;

// The salts, hashes and encrypted values all differ, so two fields swapped in the writer would
// show up in the exact file text. The address is built from r.username because name has already
// been moved from.
ProfileRecord sample_record(std::string name) {
  ProfileRecord r;
  r.username = std::move(name);
  r.wallet_address = "addr-" + r.username;
  r.public_key = "pk";
  r.password_salt_hex = "s1";
  r.password_hash_hex = "h1";
  r.encryption_salt_hex = "s2";
  r.encrypted_private_key_hex = "e2";
  r.recovery_salt_hex = "s3";
  r.recovery_hash_hex = "h3";
  r.recovery_encryption_salt_hex = "s4";
  r.recovery_encrypted_private_key_hex = "e4";
  r.recovery_phrase_encryption_salt_hex = "s5";
  r.recovery_phrase_encrypted_hex = "e5";
  return r;
}

// Loading a missing file gives an empty store and must not create the file. Saving an empty store
// writes "[]" on one line, with no newline at the end of the file.
TEST_F(StoreTest, MissingFileIsAnEmptyStoreAndEmptySaves) {
  auto store = load_profile_store(path_);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->profiles.empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
  store_records({});
  EXPECT_EQ(file_text(), "{\n  \"profiles\": []\n}");
}

// The quote in the name is escaped while the two bytes of the non-ASCII letter are written as they
// are. Keys keep a fixed order, and the last one has no comma.
TEST_F(StoreTest, FileFormIsExactAndSecret) {
  ProfileStore store{{sample_record("Al\"i\xc3\xa7")}};
  store_records(store);
  EXPECT_EQ(file_text(),
            "{\n  \"profiles\": [\n    {\n"
            "      \"username\": \"Al\\\"i\xc3\xa7\",\n"
            "      \"wallet_address\": \"addr-Al\\\"i\xc3\xa7\",\n"
            "      \"public_key\": \"pk\",\n"
            "      \"password_salt_hex\": \"s1\",\n"
            "      \"password_hash_hex\": \"h1\",\n"
            "      \"encryption_salt_hex\": \"s2\",\n"
            "      \"encrypted_private_key_hex\": \"e2\",\n"
            "      \"recovery_salt_hex\": \"s3\",\n"
            "      \"recovery_hash_hex\": \"h3\",\n"
            "      \"recovery_encryption_salt_hex\": \"s4\",\n"
            "      \"recovery_encrypted_private_key_hex\": \"e4\",\n"
            "      \"recovery_phrase_encryption_salt_hex\": \"s5\",\n"
            "      \"recovery_phrase_encrypted_hex\": \"e5\"\n"
            "    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_profile_store(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profiles, store.profiles);
}

// The recovery fields may be absent and load as empty strings, which the next save writes out in
// full. Unknown keys are accepted on load but lost on that save, at the top level ("note") as well
// as inside a record ("colour").
TEST_F(StoreTest, OptionalFieldsDefaultAndUnknownKeysDrop) {
  write_text(R"({"note": 1, "profiles": [{"username": "a", "wallet_address": "w", "public_key": "p",
    "password_salt_hex": "1", "password_hash_hex": "2", "encryption_salt_hex": "3",
    "encrypted_private_key_hex": "4", "colour": [true]}]})");
  ProfileStore store = stored();
  ASSERT_EQ(store.profiles.size(), 1u);
  EXPECT_EQ(store.profiles[0].recovery_salt_hex, "");
  EXPECT_EQ(store.profiles[0].recovery_phrase_encrypted_hex, "");
  store_records(store);
  const std::string text = file_text();
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_NE(text.find("\"recovery_phrase_encrypted_hex\": \"\""), std::string::npos);
}

TEST_F(StoreTest, ParseFailuresTable) {
  // Holds the required fields except encrypted_private_key_hex, so a case can leave that one out,
  // add it with the wrong type, or add it after a repeated key.
  const std::string fields =
      R"("username": "a", "wallet_address": "w", "public_key": "p", "password_salt_hex": "1",
         "password_hash_hex": "2", "encryption_salt_hex": "3")";
  struct Case {
    std::string text;
    std::string message;  // after "profile store parse failed: "
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "missing field `profiles` at line 1 column 2"},
      {R"({"profiles": [{)" + fields + "}]}", "missing field `encrypted_private_key_hex`"},
      {R"({"profiles": [{)" + fields + R"(, "encrypted_private_key_hex": "4", "recovery_salt_hex": null}]})",
       "invalid type: null, expected a string"},
      {R"({"profiles": [{)" + fields + R"(, "encrypted_private_key_hex": 4}]})",
       "invalid type: integer `4`, expected a string"},
      {R"({"profiles": [{)" + fields + R"(, "username": "b", "encrypted_private_key_hex": "4"}]})",
       "duplicate field `username`"},
      {R"({"profiles": []} x)", "trailing characters"},
      {R"({"profiles": null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    write_text(c.text);
    auto store = load_profile_store(path_);
    ASSERT_FALSE(store) << c.text;
    // Only the start of the message is compared, so most cases can leave out the position; the
    // check after it still demands that one is given.
    EXPECT_TRUE(store.error().starts_with("profile store parse failed: " + c.message))
        << c.text << "\n -> " << store.error();
    EXPECT_NE(store.error().find(" at line "), std::string::npos) << store.error();
  }
  // Bytes that are not UTF-8 give a message without the parse-failure prefix.
  write_text("{\"profiles\": [\xff]}");
  EXPECT_EQ(load_profile_store(path_).error(), "stream did not contain valid UTF-8");
}

// The lookup returns a pointer into the given records, so the cases compare addresses, which tells
// records[0] from the equally matching records[2]. It does not trim: "Alice " finds nothing.
TEST_F(StoreTest, UsernameLookupFoldsOnlyAsciiCase) {
  const std::vector<ProfileRecord> records = {sample_record("Alice"), sample_record("\xc3\x87" "ay"),
                                              sample_record("alice")};
  struct Case {
    std::string name;
    const ProfileRecord* want;
  };
  const std::vector<Case> cases = {
      {"Alice", &records[0]},
      {"ALICE", &records[0]},  // first match in file order
      {"\xc3\x87" "AY", &records[1]},
      {"\xc3\xa7" "ay", nullptr},  // differs in a non-ASCII letter's case
      {"Alic", nullptr},
      {"Alice ", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(find_profile_by_username(records, c.name), c.want) << c.name;
}

TEST_F(StoreTest, UsernameValidationTable) {
  // 33 letters of two bytes make 66 bytes. That is refused although 33 is well under 64, so the
  // limit of 64 counts bytes, not characters.
  std::string two_byte_33;
  for (int i = 0; i < 33; ++i) two_byte_33 += "\xc3\xa7";
  struct Case {
    std::string text;
    Result<std::string> want;
  };
  // The length is measured after trimming: 64 letters with a space on both sides are 66 bytes and
  // still pass. White space inside a name is kept, as in "Bo b".
  const std::vector<Case> cases = {
      {"  bob \t", "bob"},
      {"\xe3\x80\x80" "Bo b\xc2\xa0", "Bo b"},
      {"", std::unexpected("username is required")},
      {" \n\t ", std::unexpected("username is required")},
      {std::string(64, 'x'), std::string(64, 'x')},
      {" " + std::string(64, 'x') + " ", std::string(64, 'x')},
      {std::string(65, 'x'), std::unexpected("username too long")},
      {two_byte_33, std::unexpected("username too long")},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_username(c.text), c.want) << c.text;
}

// The name is trimmed and matched without regard to ASCII case, and the record comes back with its
// stored spelling: " alice " finds "Alice".
TEST_F(StoreTest, LoadProfileRecord) {
  store_records({{sample_record("Alice")}});
  auto found = load_profile_record(path_, " alice ");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->username, "Alice");
  EXPECT_EQ(found->wallet_address, "addr-Alice");
  EXPECT_EQ(found->public_key, "pk");
  EXPECT_EQ(load_profile_record(path_, "bob").error(), "profile not found");
  write_text("not json");
  EXPECT_EQ(load_profile_record(path_, "  ").error(), "username is required");  // before the file
  // The prefixes nest: the loader's own message follows the text added by the record lookup.
  EXPECT_TRUE(load_profile_record(path_, "alice").error().starts_with(
      "profile store load failed: profile store parse failed: "));
}

TEST_F(StoreTest, LockedUpdateMovesAnUnparsableFileAside) {
  write_text("{\"profiles\": [");
  // With OnUnparsable::fail the change must not be called at all, and the broken text stays in
  // place for the user to rescue.
  auto refused = update_profile_store(path_, options_, OnUnparsable::fail, [](ProfileStore&) {
    ADD_FAILURE() << "change ran on an unreadable store";
    return Result<bool>(true);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(profile_update_text(refused.error()).starts_with("profile store load failed: profile store parse failed: "));
  EXPECT_EQ(file_text(), "{\"profiles\": [");

  // With move_aside the change starts from an empty store, and its result becomes the new
  // profile.json.
  auto done = update_profile_store(path_, options_, OnUnparsable::move_aside, [](ProfileStore& s) {
    EXPECT_TRUE(s.profiles.empty());
    s.profiles.push_back(sample_record("new"));
    return Result<bool>(true);
  });
  ASSERT_TRUE(done) << profile_update_text(done.error());
  EXPECT_EQ(stored().profiles.size(), 1u);
  std::vector<std::filesystem::path> aside;
  // The end of the new name is not fixed here, so the folder is searched by prefix. Exactly one
  // such file must exist, holding the old bytes.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("profile.json.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"profiles\": [");
  // One line in total: the refused update before it reported nothing.
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_TRUE(reported()[0].starts_with("profile store moved aside to ")) << reported()[0];

  // A change that fails or declines writes nothing.
  const std::string before = file_text();
  auto failed = update_profile_store(path_, options_, OnUnparsable::fail,
                                     [](ProfileStore&) { return Result<bool>(std::unexpected("nope")); });
  ASSERT_FALSE(failed);
  // The change's own error text comes through with no prefix, unlike load and save failures.
  EXPECT_EQ(profile_update_text(failed.error()), "nope");
  // Must come after the updates that need to save, since the blocking folder stays until the
  // test's folder is removed.
  block_saves();
  auto save_failed = update_profile_store(path_, options_, OnUnparsable::fail,
                                          [](ProfileStore&) { return Result<bool>(true); });
  ASSERT_FALSE(save_failed);
  EXPECT_TRUE(profile_update_text(save_failed.error()).starts_with("profile store save failed: "));
  // A failed save leaves the previous file whole, because the new text goes to the temporary name
  // first.
  EXPECT_EQ(file_text(), before);
}

// Control bytes become \x and two capital hex digits, while UTF-8 letters pass unchanged. The
// third case gives its length, 11, because a plain C string would end at the embedded zero byte.
TEST_F(StoreTest, ReportedLinesShowControlCharactersEscaped) {
  // A user name from an imported file must not start a forged line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"skipped for 'eve': x", "skipped for 'eve': x"},
      {"skipped for 'eve\nprofile store saved': x", "skipped for 'eve\\x0Aprofile store saved': x"},
      {std::string("a\rb\x1b[2Jc\x7f\0d", 11), "a\\x0Db\\x1B[2Jc\\x7F\\x00d"},
      {"kullanıcı 'ü'", "kullanıcı 'ü'"},
  };
  for (const auto& [line, shown] : cases) report_profile_event(options_, line);
  const auto lines = reported();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].second);
}

}  // namespace
}  // namespace qeln
