/*
 * Pins the text formats and error messages of password hashing and of sealing private keys, by
 * known answers and by round trips. A hash text holds tag, iteration count and digest; a sealed
 * text holds tag, count, nonce and ciphertext, with $ between the fields. Text without the exact
 * tag is read as an older form, which is why some broken inputs give a hex error or a plain
 * mismatch. Stored profiles depend on these formats, so an expected value can't be changed just to
 * suit new code.
 */
#include "profile/custody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/hex.h"

namespace qeln {
namespace {

// Reference values below were computed with `openssl kdf ... PBKDF2` and an
// independent ChaCha20-Poly1305 implementation, not with this code.
const std::vector<std::uint8_t> kSalt = *hex_decode("000102030405060708090a0b0c0d0e0f");
constexpr std::string_view kKeyText = "1111111111111111111111111111111111111111111111111111111111111111";
// The key is sealed as its 64 characters of text, not as 32 bytes. With the 16-byte authentication
// tag that makes 80 bytes, or 160 hex digits in the last field.
constexpr std::string_view kPayload210k =
    "chacha20poly1305-v1$210000$000102030405060708090a0b$"
    "fa3e99febba842cccdc8538e750ba400b8a33d1c77013a2118caa4f2812de58a2a520cc469181243924b9050a4e807cc"
    "145309734380bdc6cc79fe592030a2603541f043d32214553cb9809f0cb19df4";
// The same key text, password, salt and nonce as above with a count of 1, so that tests which are
// not about the count run fast.
constexpr std::string_view kPayload1 =
    "chacha20poly1305-v1$1$000102030405060708090a0b$"
    "c1b4035843397bc37f1a1c3a49f13ce882842be599c3d1eb12c21142194b3b2b73163980693d99ea509107f58ef34f37"
    "618557f18151a0777c5857e782d621d75cafe1b4a86deaab58cd85bf33b6b7e1";

// Splits at each $, swaps one field and joins them again, empty fields included: index 1 of a$b$c
// with 0 gives a$0$c. at() throws when the index is past the last field.
std::string replace_field(std::string_view text, std::size_t index, std::string_view value) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find('$', start);
    fields.emplace_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  fields.at(index) = value;
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "$" : "") + fields[i];
  return out;
}

TEST(Custody, KnownAnswersAtTheCurrentCount) {
  EXPECT_EQ(hash_password_pbkdf2("pass", kSalt),
            "pbkdf2-sha256-v1$210000$6f45de8b9f3e80afd1aee64056d5a97b08bb7b2f30ecc07f212aa2d6cc131b06");
  // Password and salt are the same as for the hash above, yet the key differs from that digest.
  // The stored digest is therefore not the encryption key, and a change to the derivation must
  // keep it so.
  const Secret key = derive_profile_encryption_key("pass", kSalt, kKdfIterations);
  EXPECT_EQ(to_hex(key.bytes()), "d84887600c44eb0160888d7c71741f25e6eafddb906ab9f78011b163d38d79f2");
  auto plain = decrypt_profile_secret(kPayload210k, "pass", kSalt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, kKeyText);
  // Count 0 means one iteration, so the key no longer matches the seal.
  EXPECT_EQ(decrypt_profile_secret(replace_field(kPayload210k, 1, "0"), "pass", kSalt).error(),
            "private key decrypt failed");
}

TEST(Custody, OlderFormsKnownAnswers) {
  EXPECT_EQ(verify_password_hash("pass", kSalt,
                                 "931a368f108dfccbf633e601294383035f0148f1ed0c3abde92186c71ed89fbd"),
            Result<bool>(true));
  EXPECT_EQ(verify_password_hash("pasS", kSalt,
                                 "931a368f108dfccbf633e601294383035f0148f1ed0c3abde92186c71ed89fbd"),
            Result<bool>(false));
  // The older form is bare hex of 64 bytes, as long as the key text itself, so it has no room for
  // a count, a nonce or an authentication tag.
  const std::string legacy_key =
      "4e9bf34a4d77b6de1b8567a623f206ff34ac5582deb82feeebb93166ad898f88121ea2688b8310e804732313e1aabd73"
      "5631c92ce1fcc15d27ee38f434d2eb80";
  // Goes through the general reader, which must pick the older form by the missing tag. The call
  // with upper asks that form's reader directly.
  EXPECT_EQ(decrypt_profile_secret(legacy_key, "pass", kSalt), Result<std::string>(kKeyText));
  std::string upper = legacy_key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decrypt_legacy_secret(upper, "pass", kSalt), Result<std::string>(kKeyText));
  // 75 bytes: the keystream runs past two whole blocks.
  EXPECT_EQ(decrypt_legacy_secret(
                "1ec7a01e0e66e68149dc39e532a247be69f844d29dea76ffbbfa7238eb98dfcd4c42b33bdbd646bc1520734e"
                "b1f5ef2747629970b2a29f4c74ba68a66a8dfad3d13627e951745bf7e5c9",
                "pass", kSalt),
            Result<std::string>(
                "amber anchor apple arch arrow atom badge balance bamboo beacon berry blade"));
  EXPECT_EQ(decrypt_profile_secret("", "pass", kSalt), Result<std::string>(""));
}

TEST(Custody, VerifyPasswordHashTable) {
  const std::string digest1000 = "41c89227781497bcb5a16c7d5ee90b899bf3d5a65bba158a05a2449e4c34768e";
  struct Case {
    std::string stored;
    Result<bool> want;
  };
  // A leading plus or leading zeros give the same number, so those rows match, while 999 is well
  // formed but does not produce this digest. The capital digits fail because the digest is
  // compared as text and not decoded. 4294967296 is 2^32, one more than a 32-bit count can hold.
  // Count 0 is refused here, unlike in decryption, where it runs as 1.
  const std::vector<Case> cases = {
      {"pbkdf2-sha256-v1$1000$" + digest1000, true},
      {"pbkdf2-sha256-v1$+1000$" + digest1000, true},
      {"pbkdf2-sha256-v1$001000$" + digest1000, true},
      {"pbkdf2-sha256-v1$999$" + digest1000, false},
      {"pbkdf2-sha256-v1$1000$41C89227781497BCB5A16C7D5EE90B899BF3D5A65BBA158A05A2449E4C34768E", false},
      {"pbkdf2-sha256-v1$1000$" + digest1000 + "$",
       std::unexpected("password hash metadata malformed")},
      {"pbkdf2-sha256-v1", std::unexpected("password hash iteration metadata missing")},
      {"pbkdf2-sha256-v1$1000", std::unexpected("password hash digest missing")},
      {"pbkdf2-sha256-v1$0$" + digest1000, std::unexpected("invalid password hash iteration count")},
      {"pbkdf2-sha256-v1$10 00$" + digest1000,
       std::unexpected("password hash iteration parse failed: invalid digit found in string")},
      {"pbkdf2-sha256-v1$$" + digest1000,
       std::unexpected("password hash iteration parse failed: cannot parse integer from empty string")},
      {"pbkdf2-sha256-v1$+$" + digest1000,
       std::unexpected("password hash iteration parse failed: invalid digit found in string")},
      {"pbkdf2-sha256-v1$-5$" + digest1000,
       std::unexpected("password hash iteration parse failed: invalid digit found in string")},
      {"pbkdf2-sha256-v1$4294967296$" + digest1000,
       std::unexpected("password hash iteration parse failed: number too large to fit in target type")},
      // Anything without the exact tag is the older form: plain mismatch, no error.
      {"", false},
      {"pbkdf2-sha256-v2$1000$" + digest1000, false},
      {"PBKDF2-sha256-v1$1000$" + digest1000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_password_hash("pass", kSalt, c.stored), c.want) << c.stored;
  }
}

TEST(Custody, DecryptErrorTable) {
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::string nonce = "000102030405060708090a0b";
  const std::string sealed = std::string(kPayload1.substr(kPayload1.rfind('$') + 1));
  std::string flipped = sealed;
  // The choice of digit makes sure the text really changes. Here byte 5 goes from 39 to a9, and
  // one changed byte is enough for the authentication tag to reject the whole.
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  // The short nonce has 11 bytes instead of 12, and the 15-byte ciphertext is shorter than the
  // 16-byte tag alone. Under the v2 tag the whole text is taken for hex, and an even length is
  // checked first: 19 + 3 + 24 + 1 + 160 is 207, so the digits are odd in number. Dropping one
  // makes 206, and the h of chacha, at position 1, is then the first bad character.
  const std::vector<Case> cases = {
      {"chacha20poly1305-v1", "encrypted payload missing iterations"},
      {"chacha20poly1305-v1$", "encrypted payload iteration parse failed: cannot parse integer from empty string"},
      {"chacha20poly1305-v1$x$" + nonce + "$" + sealed,
       "encrypted payload iteration parse failed: invalid digit found in string"},
      {"chacha20poly1305-v1$1", "encrypted payload missing nonce"},
      {"chacha20poly1305-v1$1$" + nonce, "encrypted payload missing ciphertext"},
      {"chacha20poly1305-v1$1$" + nonce + "$" + sealed + "$", "encrypted payload malformed"},
      {"chacha20poly1305-v1$1$0001020304050607080g0a0b$" + sealed,
       "encrypted nonce decode failed: Invalid character 'g' at position 19"},
      {"chacha20poly1305-v1$1$0102030405060708090a0b$" + sealed, "encrypted nonce length invalid"},
      {"chacha20poly1305-v1$1$" + nonce + "$abc", "encrypted ciphertext decode failed: Odd number of digits"},
      {"chacha20poly1305-v1$1$" + nonce + "$", "private key decrypt failed"},
      {"chacha20poly1305-v1$1$" + nonce + "$00112233445566778899aabbccddee", "private key decrypt failed"},
      {"chacha20poly1305-v1$1$" + nonce + "$" + flipped, "private key decrypt failed"},
      {"chacha20poly1305-v1$1$0b0102030405060708090a0b$" + sealed, "private key decrypt failed"},
      // Another tag: the whole text is read as the older hex form.
      {"chacha20poly1305-v2$1$" + nonce + "$" + sealed.substr(1),
       "private key decode failed: Invalid character 'h' at position 1"},
      {"chacha20poly1305-v2$1$" + nonce + "$" + sealed, "private key decode failed: Odd number of digits"},
      {"00$1", "private key decode failed: Invalid character '$' at position 2"},
  };
  for (const auto& c : cases) {
    auto got = decrypt_profile_secret(c.payload, "pass", kSalt);
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error(), c.want) << c.payload;
  }
  // Wrong secret and wrong salt are caught by the tag too.
  EXPECT_EQ(decrypt_profile_secret(kPayload1, "pas5", kSalt).error(), "private key decrypt failed");
  EXPECT_EQ(decrypt_profile_secret(kPayload1, "pass", new_salt()).error(), "private key decrypt failed");
}

TEST(Custody, CountsAreReadAsWritten) {
  EXPECT_EQ(decrypt_profile_secret(kPayload1, "pass", kSalt), Result<std::string>(kKeyText));
  // The count is parsed as a number, so +01 runs one iteration, as 1 does.
  EXPECT_EQ(decrypt_profile_secret(replace_field(kPayload1, 1, "+01"), "pass", kSalt),
            Result<std::string>(kKeyText));
  // 0 is not refused: it runs one iteration, like 1.
  EXPECT_EQ(decrypt_profile_secret(replace_field(kPayload1, 1, "0"), "pass", kSalt),
            Result<std::string>(kKeyText));
}

TEST(Custody, EncryptionRoundTripsWithFreshNonces) {
  const Salt salt = new_salt();
  // Two seals of the same input must differ, because using a nonce twice with one key in
  // ChaCha20-Poly1305 would reveal how the plaintexts relate.
  const std::string a = encrypt_profile_secret(kKeyText, "pass word", salt, 2);
  const std::string b = encrypt_profile_secret(kKeyText, "pass word", salt, 2);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("chacha20poly1305-v1$2$"));
  // The 12-byte nonce takes 24 digits, the $ after it 1, and the 64 bytes of text plus the 16-byte
  // tag take 160.
  EXPECT_EQ(a.size(), std::string_view("chacha20poly1305-v1$2$").size() + 24 + 1 + 160);
  EXPECT_EQ(decrypt_profile_secret(a, "pass word", salt), Result<std::string>(kKeyText));
  EXPECT_EQ(decrypt_profile_secret(b, "pass word", salt), Result<std::string>(kKeyText));
  EXPECT_EQ(decrypt_profile_secret(encrypt_profile_secret("", "pass", salt, 1), "pass", salt),
            Result<std::string>(""));
  // Hashing draws no randomness of its own, so equal inputs give equal texts. The caller has to
  // supply a fresh salt.
  EXPECT_EQ(hash_password_pbkdf2("pass", salt, 3), hash_password_pbkdf2("pass", salt, 3));
  EXPECT_EQ(verify_password_hash("pass", salt, hash_password_pbkdf2("pass", salt, 3)), Result<bool>(true));
  // The salts this code makes are fresh and 16 bytes; any length is accepted.
  EXPECT_NE(new_salt(), salt);
  const std::vector<std::uint8_t> empty_salt;
  EXPECT_EQ(verify_password_hash("pass", empty_salt, hash_password_pbkdf2("pass", empty_salt, 1)),
            Result<bool>(true));
}

TEST(Custody, DecryptedTextMustBeUtf8) {
  const Salt salt = new_salt();
  struct Case {
    std::string plain;
    std::string want;
  };
  // ff can't occur in UTF-8, so it is one invalid byte at index 2, after a and b. e2 opens a
  // three-byte sequence of which only two bytes are there, so the text is incomplete from index 1.
  const std::vector<Case> cases = {
      {"ab\xff", "private key utf8 decode failed: invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe2\x82", "private key utf8 decode failed: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    // Encryption takes these bytes without complaint, so the seal opens properly and the error
    // comes from the check on the decrypted text.
    EXPECT_EQ(decrypt_profile_secret(encrypt_profile_secret(c.plain, "pass", salt, 1), "pass", salt).error(),
              c.want);
  }
}

TEST(Custody, PasswordLengthCountsBytes) {
  EXPECT_EQ(check_password_length("abc").error(), "password must be at least 4 characters");
  EXPECT_EQ(check_password_length("").error(), "password must be at least 4 characters");
  EXPECT_TRUE(check_password_length("abcd"));
  EXPECT_TRUE(check_password_length("\xc3\xa7\xc3\xa7"));  // two two-byte letters
  EXPECT_TRUE(check_password_length("  a "));               // blanks count, nothing trimmed
}

TEST(Custody, IterationLimitOnOutsideTexts) {
  // The limit itself is allowed; one more is refused.
  EXPECT_TRUE(check_iteration_limit("pbkdf2-sha256-v1$10000000$00"));
  EXPECT_EQ(check_iteration_limit("pbkdf2-sha256-v1$10000001$00").error(),
            "iteration count 10000001 exceeds the limit of 10000000");
  // The largest 32-bit count is a valid number to a parser, so the limit has to catch it, under
  // this tag as well as the hash tag.
  EXPECT_FALSE(check_iteration_limit("chacha20poly1305-v1$4294967295$00$00"));
  EXPECT_TRUE(check_iteration_limit("chacha20poly1305-v1$210000$00$00"));
  // Texts the readers refuse or read as older forms pass here.
  EXPECT_TRUE(check_iteration_limit("pbkdf2-sha256-v1$x$00"));
  // No tag means no count to limit. Judging the form is left to the readers, which is why a bad
  // count in a bundle is reported as a parse failure and not by this check.
  EXPECT_TRUE(check_iteration_limit("931a368f108dfccbf633e601294383035f0148f1ed0c3abde92186c71ed89fbd"));
  EXPECT_TRUE(check_iteration_limit(""));
}

}  // namespace
}  // namespace qeln
