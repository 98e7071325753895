/*
 * Fixes the byte-level text rules that the profile code relies on: where UTF-8 goes wrong, what
 * counts as white space, and how letter case is folded. The inputs are spelled as raw bytes, so
 * that invalid and look-alike sequences are exact. Invalid bytes are an error only for the UTF-8
 * check; the white space functions treat them as ordinary text.
 */
#include "profile/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qeln {
namespace {

// The index is where the bad sequence starts, and the count is how many of its bytes were still
// acceptable, at least 1. "\xe2\x82" followed by x is invalid with 2 bytes; the same two bytes at
// the end of the text are incomplete.
TEST(ProfileText, Utf8ErrorsMatchTheReaderTexts) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xc3\xa7\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong second
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // past U+10FFFF
      {"\xf5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"xy\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f", "incomplete utf-8 byte sequence from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.want) << c.bytes;
}

// Trimming touches only the ends: U+0085 between a and b stays in the trimmed text, yet splits it
// into two words.
TEST(ProfileText, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\r\n\v\f", "", {}},
      {"  alice  ", "alice", {"alice"}},
      {"\xc2\xa0" "bob\xe3\x80\x80", "bob", {"bob"}},                 // NBSP, ideographic space
      {"\xe2\x80\x83" "a\xc2\x85" "b\xe2\x80\xa8", "a\xc2\x85" "b", {"a", "b"}},
      {"a \t\n b", "a \t\n b", {"a", "b"}},
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x", {"\xe2\x80\x8b" "x"}},  // zero-width space is no white space
      {"\xff \xff", "\xff \xff", {"\xff", "\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
    const auto words = split_unicode_whitespace(c.text);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.text;
  }
}

TEST(ProfileText, AsciiCaseFolding) {
  EXPECT_TRUE(equals_ignore_ascii_case("Alice", "aLICE"));
  EXPECT_FALSE(equals_ignore_ascii_case("alice", "alice "));
  EXPECT_FALSE(equals_ignore_ascii_case("\xc3\x87" "a", "\xc3\xa7" "a"));  // Ç vs ç
  EXPECT_TRUE(equals_ignore_ascii_case("\xc3\xa7" "A", "\xc3\xa7" "a"));
  // "[" and "{" differ only in bit 0x20, just as "A" and "a" do, so folding must check for a
  // letter before it changes that bit.
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));
  EXPECT_EQ(to_ascii_lower("AbC\xc3\x87Z"), "abc\xc3\x87z");
}

}  // namespace
}  // namespace qeln
