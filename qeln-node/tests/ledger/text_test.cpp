/*
 * Runs the text helpers over tables of raw byte strings. The first test sends each input through
 * the validity checks, decoder, lossy conversion, JSON parser, file reader and display escaping,
 * which must agree on whether and where it is broken. The others cover escaping of control
 * characters, Unicode against ASCII white space, and case folding limited to ASCII letters.
 */
#include "ledger/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/files.h"
#include "ledger/json.h"

namespace qeln {
namespace {

// Stands for "no broken byte". Index 0 could not, since an input may be broken at its very first
// byte.
constexpr std::size_t kAllValid = std::string_view::npos;

// One table for every reader of UTF-8 in the node: the checks, the error
// texts, the lossy form, the JSON reader's strings and the file reader.
TEST(Text, Utf8ReadersAgreeOnEveryInput) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::size_t valid_up_to;
    // "Invalid" gives the length of the prefix that was well formed until a wrong byte came: E2 82
    // 'x' is 2 bytes from index 0. "Incomplete" means that the input ended while the sequence
    // could still have been finished, as with "xy" E2 82 from index 2.
    std::optional<std::string> error;
    // One mark replaces each maximal prefix, not each byte: F0 9F 98 before 'x' gives one. ED A0
    // 80 gives three, because A0 may not follow ED and so each byte fails alone.
    std::string lossy;
  };
  // Some literals are split, as in "\xFF" "b", because a hex escape takes in all hex digits that
  // follow it; joined, the 'b' would become part of the escape.
  const std::vector<Case> cases = {
      {"", kAllValid, std::nullopt, ""},
      {"plain ascii", kAllValid, std::nullopt, "plain ascii"},
      {"sixteen bytes...and then some", kAllValid, std::nullopt, "sixteen bytes...and then some"},
      {"\xc3\xa7\xe2\x82\xac\xf0\x9f\x98\x80", kAllValid, std::nullopt, "\xc3\xa7\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"ok \xE2\x82\xAC", kAllValid, std::nullopt, "ok \xE2\x82\xAC"},  // three-byte form kept
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", kAllValid, std::nullopt,  // U+D7FF, U+E000, U+10FFFF
       "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
      {"a\x80", 1, "invalid utf-8 sequence of 1 bytes from index 1", "a" + fffd},
      {"a\xFF" "b", 1, "invalid utf-8 sequence of 1 bytes from index 1", "a" + fffd + "b"},
      {"\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},
      {"\xc0\xaf", 0, "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},          // overlong lead
      {"\xe0\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd},  // overlong second
      {"\xed\xa0\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd},  // surrogate
      {"\xe2\x82x", 0, "invalid utf-8 sequence of 2 bytes from index 0", fffd + "x"},  // one maximal prefix, one mark
      {"ab\xf0\x9f\x98x", 2, "invalid utf-8 sequence of 3 bytes from index 2", "ab" + fffd + "x"},
      {"\xf4\x90\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd + fffd},
      {"\xf5", 0, "invalid utf-8 sequence of 1 bytes from index 0", fffd},
      {"xy\xe2\x82", 2, "incomplete utf-8 byte sequence from index 2", "xy" + fffd},
      {"\xf0\x9f", 0, "incomplete utf-8 byte sequence from index 0", fffd},
      {"\xf0\x9f\x98", 0, "incomplete utf-8 byte sequence from index 0", fffd},
      {"\xc3", 0, "incomplete utf-8 byte sequence from index 0", fffd},  // cut short at the end
      {"1234567\xc3\xa7" "89", kAllValid, std::nullopt, "1234567\xc3\xa7" "89"},  // across an eight-byte step
      {"0123456789abcdef\x80" "gh", 16, "invalid utf-8 sequence of 1 bytes from index 16", "0123456789abcdef" + fffd + "gh"},
      {"eight ok\xc3(", 8, "invalid utf-8 sequence of 1 bytes from index 8", "eight ok" + fffd + "("},
  };
  testing::ScratchDir dir;
  const auto file = dir / "text.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const bool valid = c.valid_up_to == kAllValid;
    EXPECT_EQ(is_valid_utf8(c.bytes), valid);
    EXPECT_EQ(utf8_valid_up_to(c.bytes), c.valid_up_to);
    EXPECT_EQ(utf8_error(c.bytes), c.error);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);

    // Decoding every character and writing it again gives the valid prefix.
    const std::size_t prefix = valid ? c.bytes.size() : c.valid_up_to;
    std::string again;
    for (std::size_t i = 0; i < prefix;) {
      char32_t cp = 0;
      const std::size_t n = decode_utf8_at(c.bytes, i, cp);
      // Zero means that nothing was decoded; without this fatal check, i would stand still and the
      // loop would not end.
      ASSERT_NE(n, 0u) << i;
      append_utf8(again, cp);
      i += n;
    }
    EXPECT_EQ(again, c.bytes.substr(0, prefix));
    if (!valid) {
      char32_t cp = 0;
      EXPECT_EQ(decode_utf8_at(c.bytes, c.valid_up_to, cp), 0u);
    }

    // The bytes go between the quotes unescaped. No row holds a quote, a backslash or a control
    // character, so broken UTF-8 is the one reason left for the parser to refuse.
    const auto read = json::parse<std::string>("\"" + c.bytes + "\"");
    EXPECT_EQ(read.has_value(), valid);
    if (read) {
      EXPECT_EQ(*read, c.bytes);
    } else {
      EXPECT_TRUE(read.error().starts_with("invalid unicode code point at line 1")) << read.error();
    }

    // The same scratch file is rewritten for each row.
    testing::put_file_bytes(file, c.bytes);
    const auto loaded = read_file_utf8(file);
    EXPECT_EQ(loaded.has_value(), valid);
    if (loaded) {
      EXPECT_EQ(*loaded, c.bytes);
    } else {
      EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data);
      EXPECT_EQ(loaded.error().message, "stream did not contain valid UTF-8");
    }

    // Shown as it is when valid; a broken byte appears as an escape.
    const std::string shown = escape_for_display(c.bytes);
    if (valid) {
      EXPECT_EQ(shown, c.bytes);
    } else {
      // The valid part of each broken row is plain printable text and is not lengthened by
      // escaping, so the first escape starts at the same index as the broken byte.
      EXPECT_EQ(shown.substr(c.valid_up_to, 2), "\\x");
    }
  }
}

TEST(Text, EscapeForDisplayShowsControlsAndBrokenBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"tab\tnl\ncr\r", "tab\\x09nl\\x0Acr\\x0D"},
      {"esc\x1b[2J del\x7f", "esc\\x1B[2J del\\x7F"},
      // C1 controls: CSI, OSC, NEL and the range's ends.
      {"\xc2\x9b" "2J", "\\u{9B}2J"},
      {"\xc2\x9d" "0;title\xc2\x9c", "\\u{9D}0;title\\u{9C}"},
      {"\xc2\x80 \xc2\x85 \xc2\x9f", "\\u{80} \\u{85} \\u{9F}"},
      // Just past them: no-break space, and other two-byte letters.
      {"\xc2\xa0\xc3\xa7\xc2\xbf", "\xc2\xa0\xc3\xa7\xc2\xbf"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\x80" "b\xc2", "a\\x80b\\xC2"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_for_display(text), shown) << ::testing::PrintToString(text);
}

TEST(Text, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string> words;
  };
  // Trimming works on the ends alone, so the NEL (C2 85) between "a" and "b" stays in the trimmed
  // text although it separates the words. A broken byte such as FF counts as text.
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
    // A text is blank exactly when trimming leaves nothing, which includes the empty text.
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
    const auto words = split_unicode_whitespace(c.text);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.text;
  }
  // The ASCII trim leaves other white space alone.
  EXPECT_EQ(trim_whitespace(" \t\r\n\v\fx y \n"), "x y");
  EXPECT_EQ(trim_whitespace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_TRUE(equals_ignore_ascii_case("Alice", "aLICE"));
  EXPECT_FALSE(equals_ignore_ascii_case("alice", "alice "));
  // The second bytes, 87 and A7, differ by 0x20, just as ASCII cases do. Folding by that bit
  // without checking for a letter would make these equal.
  EXPECT_FALSE(equals_ignore_ascii_case("\xc3\x87" "a", "\xc3\xa7" "a"));  // Ç vs ç
  EXPECT_TRUE(equals_ignore_ascii_case("\xc3\xa7" "A", "\xc3\xa7" "a"));
  // The same trap inside ASCII: '[' is 5B and '{' is 7B, again 0x20 apart.
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));
  EXPECT_EQ(to_ascii_lower("AbC\xc3\x87Z"), "abc\xc3\x87z");
}

}  // namespace
}  // namespace qeln
