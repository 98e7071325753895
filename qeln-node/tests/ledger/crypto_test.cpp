/*
 * Checks key generation, signing, verification, address derivation and the wiping of secrets
 * against fixed secp256k1 values and against each other. The smallest and largest secrets anchor
 * the key arithmetic, and signatures made here are fed back to verification, intact and altered.
 * Input that cannot be parsed has to give an error with a fixed text, while a well-formed
 * signature that does not match gives false. Hex case is ignored for keys and signatures but
 * changes an address.
 */
#include "ledger/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "ledger/hex.h"

namespace qeln {
namespace {

const std::string kKeyOne = std::string(63, '0') + "1";
const std::string kKeyOnePub = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kKeyOnePubUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// Order n of the secp256k1 group: valid secrets run from 1 to n - 1.
const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kOrderMinusOne = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the unsigned parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rewrites a DER signature with s replaced by n - s (its high-S twin).
std::string high_s_twin(const std::string& der_hex) {
  std::vector<std::uint8_t> der = hex_decode(der_hex).value();
  // A DER signature is 30, total length, 02, length of r, r, 02, length of s, s. Byte 3 is
  // therefore the length of r, and s starts two bytes after r ends.
  std::size_t r_len = der[3];
  std::size_t s_pos = 4 + r_len + 2;
  std::vector<std::uint8_t> s(der.begin() + static_cast<std::ptrdiff_t>(s_pos), der.end());
  while (s.size() > 32) s.erase(s.begin());
  while (s.size() < 32) s.insert(s.begin(), 0);
  std::vector<std::uint8_t> n = hex_decode(kOrder).value();
  std::vector<std::uint8_t> t(32);
  int borrow = 0;
  // Subtracts from the last byte upwards. With low bytes 0x41 and 0xe5 the difference is -164, so
  // 256 is added to give 92 and 1 is borrowed from the next byte to the left.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    t[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  // DER integers are signed, so a first byte of 0x80 or more needs a zero in front or it would
  // read as negative.
  if (t[0] & 0x80) t.insert(t.begin(), 0);
  std::vector<std::uint8_t> out(der.begin(), der.begin() + 4 + static_cast<std::ptrdiff_t>(r_len));
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(t.size()));
  out.insert(out.end(), t.begin(), t.end());
  // The total length copied above is stale, as s may now take 33 bytes instead of 32. A single
  // byte holds it, since the body is at most 70 bytes.
  out[1] = static_cast<std::uint8_t>(out.size() - 2);
  return to_hex(out);
}

TEST(Keys, GeneratedPairsAreWellFormedAndConsistent) {
  KeyPair a = generate_keypair();
  KeyPair b = generate_keypair();
  for (const KeyPair* kp : {&a, &b}) {
    EXPECT_EQ(kp->private_key.size(), 64u);
    EXPECT_EQ(kp->public_key.size(), 66u);
    EXPECT_TRUE(is_lower_hex(std::string(kp->private_key.view())));
    EXPECT_TRUE(is_lower_hex(kp->public_key));
    EXPECT_TRUE(kp->public_key.starts_with("02") || kp->public_key.starts_with("03"));
    EXPECT_EQ(public_key_from_private_key(kp->private_key.view()).value(), kp->public_key);
  }
  EXPECT_NE(a.private_key, b.private_key);
}

TEST(Keys, PublicKeyOfKnownSecrets) {
  EXPECT_EQ(public_key_from_private_key(kKeyOne).value(), kKeyOnePub);
  // n - 1 is the largest valid secret; its point is -G (same x, odd y).
  EXPECT_EQ(public_key_from_private_key(kOrderMinusOne).value(), "03" + kKeyOnePub.substr(2));
  EXPECT_EQ(public_key_from_private_key(upper(kOrderMinusOne)).value(), "03" + kKeyOnePub.substr(2));
}

TEST(Keys, BadPrivateKeysGiveTheirTextFromEveryEntryPoint) {
  const std::string hex_prefix = "Private key hex decode hatası: ";
  const std::string range = "Private key parse hatası: malformed or out-of-range secret key";
  std::string with_g(64, '1');
  with_g[5] = 'g';
  struct Case {
    std::string key;
    std::string error;
  };
  // The digit count is checked before the characters, so 63 times 'z' reports an odd number, as
  // does a 64-digit key with a newline. Hex of 62 or 66 digits decodes and fails only at the
  // second step, along with zero, n and larger values.
  const std::vector<Case> cases = {
      {std::string(63, '1'), hex_prefix + "Odd number of digits"},
      {std::string(63, 'z'), hex_prefix + "Odd number of digits"},
      {with_g, hex_prefix + "Invalid character 'g' at position 5"},
      {kKeyOne + "\n", hex_prefix + "Odd number of digits"},
      {std::string(62, '1'), range},
      {std::string(66, '1'), range},
      {"", range},
      {std::string(64, '0'), range},
      {kOrder, range},
      {upper(kOrder), range},
      {std::string(64, 'f'), range},
  };
  for (const auto& c : cases) {
    auto pub = public_key_from_private_key(c.key);
    ASSERT_FALSE(pub.has_value()) << c.key;
    EXPECT_EQ(pub.error(), c.error) << c.key;
    auto sig = sign_message(c.key, "message");
    ASSERT_FALSE(sig.has_value()) << c.key;
    EXPECT_EQ(sig.error(), c.error) << c.key;
  }
}

TEST(Signatures, DeterministicLowSAndBoundToKeyAndMessage) {
  // Deterministic-nonce vector for secret 1 over SHA-256("Satoshi Nakamoto").
  const std::string sig = sign_message(kKeyOne, "Satoshi Nakamoto").value();
  // 0x45 means that 69 bytes follow. r starts with 0x93, so it carries a leading zero and takes 33
  // bytes; s starts with 0x24, which puts it below half of n, and takes 32.
  EXPECT_EQ(sig,
            "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "02202442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  EXPECT_EQ(sign_message(upper(kKeyOne), "Satoshi Nakamoto").value(), sig);

  KeyPair kp = generate_keypair();
  KeyPair other = generate_keypair();
  const std::string message = "txid:0|tqeln1abc:5000";
  const std::string s1 = sign_message(kp.private_key.view(), message).value();
  EXPECT_EQ(sign_message(kp.private_key.view(), message).value(), s1);
  // 72 bytes at most: 2 for the outer header and 2 + 33 for each of the two integers.
  EXPECT_LE(s1.size(), 144u);
  EXPECT_TRUE(is_lower_hex(s1));

  EXPECT_TRUE(verify_signature(kp.public_key, message, s1).value());
  EXPECT_TRUE(verify_signature(upper(kp.public_key), message, upper(s1)).value());
  EXPECT_FALSE(verify_signature(kp.public_key, "txid:0|tqeln1abc:5001", s1).value());
  EXPECT_FALSE(verify_signature(other.public_key, message, s1).value());
  EXPECT_NE(sign_message(kp.private_key.view(), "txid:0|tqeln1abc:5001").value(), s1);
  EXPECT_TRUE(verify_signature(kp.public_key, "", sign_message(kp.private_key.view(), "").value()).value());
}

TEST(Signatures, UncompressedKeysVerifyAndHighSIsFalse) {
  const std::string sig = sign_message(kKeyOne, "hello").value();
  EXPECT_TRUE(verify_signature(kKeyOnePubUncompressed, "hello", sig).value());
  EXPECT_TRUE(verify_signature(kKeyOnePub, "hello", sig).value());

  // n - s satisfies the same verification equation as s, so a signature would have two valid forms
  // if both were accepted. The twin is well-formed DER, hence the result is false and not an
  // error.
  const std::string twin = high_s_twin(sig);
  ASSERT_NE(twin, sig);
  auto r = verify_signature(kKeyOnePub, "hello", twin);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(*r);
}

TEST(Signatures, MalformedInputsAreErrorsNotFalse) {
  const std::string good_sig = sign_message(kKeyOne, "m").value();
  const std::string bad_key = "Public key parse hatası: malformed public key";
  const std::string bad_sig = "Signature parse hatası: malformed signature";
  // Prefix and length fit, but x is larger than the field prime, so no curve point has it.
  const std::string x_beyond_field = "02" + std::string(64, 'f');
  struct Case {
    std::string key;
    std::string sig;
    std::string error;
  };
  // The padded row is still even-length hex, 73 bytes long, so hex decoding alone does not reject
  // it. Its subtraction cannot wrap, because a DER signature here has at most 144 digits.
  const std::vector<Case> cases = {
      {"", good_sig, bad_key},
      {std::string(64, 'a'), good_sig, bad_key},
      {kKeyOnePub + "00", good_sig, bad_key},            // 132 characters
      {kKeyOnePub.substr(0, 65), good_sig, bad_key},     // odd length
      {"zz" + kKeyOnePub.substr(2), good_sig, bad_key},  // not hex
      {"05" + kKeyOnePub.substr(2), good_sig, bad_key},  // no such prefix
      {x_beyond_field, good_sig, bad_key},
      {kKeyOnePubUncompressed + "00", good_sig, bad_key},  // 132 characters
      {kKeyOnePub, "", bad_sig},
      {kKeyOnePub, good_sig + std::string(146 - good_sig.size(), '0'), bad_sig},
      {kKeyOnePub, good_sig.substr(0, good_sig.size() - 1), bad_sig},
      {kKeyOnePub, "zz" + good_sig.substr(2), bad_sig},
      {kKeyOnePub, "00112233", bad_sig},               // hex, not DER
      {kKeyOnePub, good_sig.substr(0, good_sig.size() - 2), bad_sig},  // truncated DER
      // The key is checked first.
      {"", "", bad_key},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(c.key, "m", c.sig);
    ASSERT_FALSE(r.has_value()) << c.key << " / " << c.sig;
    EXPECT_EQ(r.error(), c.error) << c.key << " / " << c.sig;
  }
}

TEST(Signatures, ThreadsAgreeWithEachOther) {
  // Per-thread contexts must not change any result.
  const std::string expected = sign_message(kKeyOne, "shared").value();
  std::vector<std::thread> threads;
  // int and not bool: vector<bool> packs its flags together, so threads writing neighbouring
  // elements would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; what is captured by
    // reference outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 50; ++i) {
        all = all && sign_message(kKeyOne, "shared").value() == expected;
        all = all && verify_signature(kKeyOnePub, "shared", expected).value();
        all = all && !verify_signature(kKeyOnePub, "other", expected).value();
      }
      ok[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
}

TEST(Addresses, DerivedFromTheExactText) {
  EXPECT_EQ(address_from_public_key("abc"), "tqeln1hfupd0u0q8875s2pgr09mt3zywcqxcdrg7py3a");
  for (int i = 0; i < 5; ++i) {
    KeyPair kp = generate_keypair();
    std::string addr = address_from_public_key(kp.public_key);
    EXPECT_EQ(addr.size(), 44u);
    EXPECT_TRUE(addr.starts_with("tqeln1"));
    EXPECT_EQ(address_from_public_key(kp.public_key), addr);
    // The address depends on the characters, not on the decoded key, so the same key written in
    // capitals or in uncompressed form has a different address.
    EXPECT_NE(address_from_public_key(upper(kp.public_key)), addr);
  }
  EXPECT_NE(address_from_public_key(kKeyOnePubUncompressed), address_from_public_key(kKeyOnePub));
  EXPECT_EQ(address_from_public_key("").size(), 44u);
}

TEST(Secrets, RandomBytesAndWipe) {
  std::vector<std::uint8_t> a(32), b(32);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  random_bytes(std::span<std::uint8_t>());

  wipe_memory(a.data(), a.size());
  EXPECT_EQ(a, std::vector<std::uint8_t>(32, 0));

  std::string secret(100, 'k');
  secret.resize(10);  // the tail beyond size still holds 'k'
  // Pointer and capacity are taken before the wipe, because the emptied string's size would no
  // longer cover the bytes to inspect.
  const char* buffer = secret.data();
  std::size_t capacity = secret.capacity();
  wipe_memory(secret);
  EXPECT_TRUE(secret.empty());
  // The old pointer may be read only while the string keeps its buffer, so a reallocation has to
  // stop the test here.
  ASSERT_EQ(secret.data(), buffer);
  EXPECT_EQ(std::count(buffer, buffer + capacity, 'k'), 0);
}

}  // namespace
}  // namespace qeln
