/*
 * Writes small wallet texts to disk, loads them with load_wallet_file and compares the resulting
 * wallet, or the error's kind and exact message, with what is expected. The fixture makes a
 * scratch directory before a test and removes it afterwards, and its write() hands back the path
 * that the loader reads.
 */
#include "ledger/wallet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qeln {
namespace {

namespace fs = std::filesystem;

class WalletFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("qeln_wallet_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir / name;
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir;
};

TEST_F(WalletFileTest, AcceptedForms) {
  const WalletFile expected{Secret("aa11"), "02bb", "tqeln1x"};
  const std::vector<std::string> texts = {
      R"({"private_key":"aa11","public_key":"02bb","address":"tqeln1x"})",
      "{\n  \"address\": \"tqeln1x\",\n  \"public_key\": \"02bb\",\n  \"label\": [1, {\"a\": null}],\n"
      "  \"private_key\": \"aa11\"\n}\n",
      R"( ["aa11","02bb","tqeln1x"] )",
  };
  for (const auto& text : texts) {
    auto wallet = load_wallet_file(write("w.json", text));
    ASSERT_TRUE(wallet.has_value()) << wallet.error().message;
    EXPECT_EQ(*wallet, expected);
  }
  EXPECT_EQ(json::to_json(expected, json::Style::pretty),
            "{\n  \"private_key\": \"aa11\",\n  \"public_key\": \"02bb\",\n  \"address\": \"tqeln1x\"\n}");
}

TEST_F(WalletFileTest, Failures) {
  const std::string secret = "5f3521ca7cc488e636346a20031c0f55e135d469435913cde69bae30677485c4";
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1: in the first case the closing brace is character 36, where the missing
  // field is noticed.
  const std::vector<Case> cases = {
      {R"({"private_key":"a","public_key":"b"})", "missing field `address` at line 1 column 36"},
      {R"({"private_key":"a","public_key":"b","address":"c","address":"d"})",
       "duplicate field `address` at line 1 column 60"},
      {R"({"private_key":"a","public_key":"b","address":7})", "invalid type: integer `7`, expected a string at line 1 column 47"},
      {R"(["a","b"])", "invalid length 2, expected struct WalletFile with 3 elements at line 1 column 9"},
      {R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
      {R"({"private_key":"a","public_key":"b","address":"c"} {})", "trailing characters at line 1 column 52"},
      {"\"" + secret + "\"", "invalid type: a string, expected struct WalletFile at line 1 column 66"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto wallet = load_wallet_file(write("bad.json", c.text));
    ASSERT_FALSE(wallet.has_value()) << c.text;
    EXPECT_EQ(wallet.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(wallet.error().message, "Wallet JSON parse edilemedi: " + c.message);
    // Matters for the bare string case: its 64 characters and two quotes end at column 66, and the
    // message may say "a string" but not quote it.
    EXPECT_EQ(wallet.error().message.find(secret), std::string::npos);
  }

  auto missing = load_wallet_file(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);

  // \xe9 opens a three-byte UTF-8 sequence, but a quote follows. The expected message has no JSON
  // prefix, unlike the parse failures above.
  auto not_utf8 = load_wallet_file(write("latin1.json", "{\"private_key\":\"\xe9\"}"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qeln
