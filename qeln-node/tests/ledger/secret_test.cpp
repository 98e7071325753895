/*
 * Pins down what a Secret may and may not do. The static_asserts refuse copies, implicit
 * conversions and printing at compile time, so breaking one of those rules stops the build before
 * a test runs. The tests then read raw memory through pointers taken earlier, to see that moved,
 * replaced and wiped text is really gone. The last test parses and writes the same JSON through a
 * text record and a Secret record and expects equal results.
 */
#include "ledger/secret.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

#include "ledger/json.h"

namespace qeln {
namespace {

// A secret is never shown by accident: no copy, no conversion, no
// formatter, no stream output.
template <class T>
concept Streamable = requires(std::ostream& out, const T& v) { out << v; };
static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string_view> && !std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<std::string, Secret>);
static_assert(!fmt::is_formattable<Secret>::value);
static_assert(!Streamable<Secret>);

// Reads raw memory, past the end of the current text too, so the caller must make sure that size
// bytes behind buffer still exist.
std::size_t count_of(const char* buffer, std::size_t size, char c) { return std::count(buffer, buffer + size, c); }

TEST(SecretType, MovesLeaveNoCopyBehind) {
  // Short texts live inside the object, so a move copies them: the source
  // must be wiped, not just marked empty.
  Secret short_one("pw12pw12");
  // Points into short_one itself, so it can still be read after the move, while that object is
  // alive.
  const char* inside = short_one.view().data();
  Secret moved(std::move(short_one));
  EXPECT_EQ(moved, "pw12pw12");
  EXPECT_TRUE(short_one.empty());
  EXPECT_EQ(count_of(inside, 15, 'p'), 0u);

  std::string text = "hunter2";
  const char* taken = text.data();
  const Secret from_text(std::move(text));
  EXPECT_EQ(from_text, "hunter2");
  // A moved-from std::string commonly gets just a terminator at index 0, which would hide 'h' but
  // leave '2'. Counting both shows that the whole text was overwritten.
  EXPECT_EQ(count_of(taken, 7, 'h') + count_of(taken, 7, '2'), 0u);

  // Replacing a long secret leaves nothing of it in the buffer kept.
  Secret long_one(std::string(40, 'x'));
  const char* kept = long_one.view().data();
  long_one = std::move(moved);
  EXPECT_EQ(long_one, "pw12pw12");
  EXPECT_EQ(long_one.view().data(), kept);
  // The eight new characters cover the first of the 40 x's; the other 32 lie beyond the new length
  // and have to be cleared separately.
  EXPECT_EQ(count_of(kept, 40, 'x'), 0u);

  long_one.wipe();
  EXPECT_TRUE(long_one.empty());
  EXPECT_EQ(count_of(kept, 40, 'p'), 0u);
}

TEST(SecretType, AppendGrowsAndBytesAreWritable) {
  Secret s;
  const std::string a(30, 'a'), b(100, 'b');
  s.append(a);
  s.append(b);
  s.append("");
  EXPECT_EQ(s, a + b);

  // The four NUL bytes count as content, hence the comparison with a sized std::string and not a C
  // string.
  Secret key = Secret::zeros(4);
  EXPECT_EQ(key, std::string(4, '\0'));
  key.bytes()[0] = 'k';
  EXPECT_EQ(key.view().substr(0, 1), "k");
  EXPECT_EQ(Secret("same").clone(), Secret("same"));
}

TEST(SecretType, ComparesWholeTexts) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Secret(c.a) == Secret(c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(Secret(c.a) == std::string_view(c.b), c.equal) << c.a << " / " << c.b;
  }
}

// A secret member reads and writes exactly like a text member.
struct WithText {
  std::string key;
  std::optional<std::string> extra;
};
struct WithSecret {
  Secret key;
  std::optional<Secret> extra;
};
// Both records use the name "Keyed" and the same field names and flags. The member type is then
// the one difference, and outputs and error texts can be compared for equality.
constexpr auto describe(json::Tag<WithText>) {
  return json::record<WithText>("Keyed", json::field("key", &WithText::key),
                                json::field("extra", &WithText::extra, json::defaulted | json::omit_empty));
}
constexpr auto describe(json::Tag<WithSecret>) {
  return json::record<WithSecret>("Keyed", json::field("key", &WithSecret::key),
                                  json::field("extra", &WithSecret::extra, json::defaulted | json::omit_empty));
}

TEST(SecretType, ReadsAndWritesThroughTheJsonModule) {
  const char* texts[] = {
      R"({"key":"k1"})",
      R"({"key":"a\"b\\c\u0001\n","extra":"x"})",
      R"(["k2","e2"])",
      R"({"key":null})",
      R"({"key":5})",
      R"({"extra":"x"})",
      R"({"key":"a","key":"b"})",
      R"({"key":"unterminated)",
  };
  for (const char* text : texts) {
    const auto as_text = json::parse<WithText>(text);
    const auto as_secret = json::parse<WithSecret>(text);
    // Fatal on a mismatch, because the lines below read the value or the error of both results.
    ASSERT_EQ(as_text.has_value(), as_secret.has_value()) << text;
    if (!as_text) {
      EXPECT_EQ(as_secret.error(), as_text.error()) << text;
      continue;
    }
    EXPECT_EQ(as_secret->key, as_text->key) << text;
    EXPECT_EQ(as_secret->extra.has_value(), as_text->extra.has_value()) << text;
    for (const auto style : {json::Style::compact, json::Style::pretty}) {
      EXPECT_EQ(json::to_json(*as_secret, style), json::to_json(*as_text, style)) << text;
    }
  }
}

}  // namespace
}  // namespace qeln
