/*
 * Pins down the JSON reader and writer through small record types declared here, comparing exact
 * output text and exact error messages. Each record has a describe overload that lists its fields;
 * json::parse and json::to_json work from that list, so one description serves both directions.
 * The writer tests come first, then untyped parsing into Value, then typed records, tagged
 * variants and 128-bit integers. Parsing returns either a value or a message ending in a line and
 * column, and error_of turns both outcomes into a string that tables of cases can compare.
 */
#include "ledger/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qeln::testing_json {

// A small record family exercising every field kind and flag.
struct Inner {
  std::uint32_t a = 0;
  std::string b;
  // Defaulted equality compares member by member, which lets the tests check a parsed record as a
  // whole.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The integer fields differ in width and sign so that range errors can be provoked separately: 256
// fits big but is refused for small, and 2147483648 is one too many for signed32.
struct Sample {
  std::uint8_t small = 0;
  std::int32_t signed32 = 0;
  std::int64_t signed64 = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<Inner> items;
  // An absent note is left out when writing. When reading an object, both a missing member and an
  // explicit null give nullopt.
  std::optional<std::string> note;
  std::map<std::string, std::uint32_t> counts;
  // The initializer is what a reader leaves in place when the input has no tail, so the parsing
  // tests can omit it and still compare equal to a fresh Sample.
  std::string tail = "default";
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order of the fields is part of the format: it is the order of writing and also the meaning
// of each position in the array form, where [1,"b"] gives a = 1 and b = "b". The Tag argument
// makes this namespace visible to argument-dependent lookup.
constexpr auto describe(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::field("a", &Inner::a), json::field("b", &Inner::b));
}

constexpr auto describe(json::Tag<Sample>) {
  using S = Sample;
  // The two flags act in different directions. omit_empty drops an absent note from the output,
  // while defaulted lets tail be missing from the input; an empty tail is still written as "". The
  // ten entries here are the "10 elements" quoted by the length errors, so adding a field changes
  // those messages and the array form.
  return json::record<S>("Sample", json::field("small", &S::small), json::field("signed32", &S::signed32),
                         json::field("signed64", &S::signed64), json::field("big", &S::big),
                         json::field("ratio", &S::ratio), json::field("flag", &S::flag),
                         json::field("items", &S::items), json::field("note", &S::note, json::omit_empty),
                         json::field("counts", &S::counts), json::field("tail", &S::tail, json::defaulted));
}

// A record whose middle field goes through hooks: stored as "x,y" text.
struct Point {
  int x = 0;
  int y = 0;
  std::string label;
};

constexpr auto describe(json::Tag<Point>) {
  // The first hook reads, the second writes, and the third says when the member is left out of the
  // output. The pair travels as a two-number array, so x = 3 and y = -4 become "xy":[3,-4].
  // Leaving out is for writing alone: an input without xy fails with a missing field error, even
  // though a point at 0,0 is written without it.
  return json::record<Point>(
      "Point",
      json::custom_field(
          "xy",
          [](json::Reader& r, Point& p) {
            std::vector<std::int32_t> v;
            // A failed read has already set the reader's message and position, so the hook just
            // passes the failure on. Calling fail here would put a less exact message in its
            // place.
            if (!json::read(r, v)) return false;
            // The count can be judged only after the whole array has been read, so for {"xy":[1]}
            // the error points at the closing bracket, column 9.
            if (v.size() != 2) return r.fail("xy needs two numbers");
            p.x = v[0];
            p.y = v[1];
            return true;
          },
          [](json::Writer& w, const Point& p) {
            w.begin_array();
            w.signed_integer(p.x);
            w.signed_integer(p.y);
            w.end_array();
          },
          [](const Point& p) { return p.x == 0 && p.y == 0; }),
      json::field("label", &Point::label, json::defaulted | json::omit_empty));
}

struct Ping {
  std::uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Hello {
  std::uint32_t version = 0;
  // Without omit_empty an absent addr is written as null, unlike the note of Sample. Reading
  // accepts an object that lacks it.
  std::optional<std::string> addr;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// Carries no payload, so it is written as the bare string "Quit" and not as an object with one
// member.
struct Quit : json::UnitVariant {};

struct Message {
  std::variant<Hello, Ping, Quit> body;
  friend bool operator==(const Message&, const Message&) = default;
};

constexpr auto describe(json::Tag<Ping>) {
  return json::record<Ping>("Ping", json::field("nonce", &Ping::nonce));
}
constexpr auto describe(json::Tag<Hello>) {
  return json::record<Hello>("Hello", json::field("version", &Hello::version), json::field("addr", &Hello::addr));
}
constexpr auto describe(json::Tag<Message>) {
  // Names and variant alternatives are matched by position, so this list must keep the order of
  // the variant in Message. Swapping two names would write one kind of message under the name of
  // another. The names are also quoted in this order by the unknown variant error.
  return json::tagged<Message>("Message", &Message::body, {"Hello", "Ping", "Quit"});
}

namespace {

using json::Style;
using json::Value;

// A result that unexpectedly succeeded becomes "<ok>", which matches no expected message. The
// comparison then fails readably, and error() is not called on a result that holds a value.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

TEST(JsonWriter, DoublesUseShortestRoundTripText) {
  // Plain notation is used from 0.00001 up to 1e15 and keeps a ".0" on whole numbers, so that they
  // read back as floating point; 0.000001 and 1e16 already switch to an exponent. The literal
  // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is rounded to ...992 before
  // the writer sees it. JSON has no NaN or infinity, hence null.
  const std::vector<std::pair<double, std::string>> cases = {
      {50.0, "50.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-8, "1e-8"},
      {5e-8, "5e-8"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    // append_double adds to the end of the string, so each case needs a fresh one.
    std::string out;
    json::append_double(out, value);
    EXPECT_EQ(out, text) << "for " << value;
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"/\x7f", "\"/\x7f\""},
      {"ü€😀", "\"ü€😀\""},
      {"", R"("")"},
  };
  for (const auto& [text, json_text] : cases) {
    std::string out;
    json::append_string(out, text);
    EXPECT_EQ(out, json_text);
  }
}

TEST(JsonWriter, U128DecimalText) {
  EXPECT_EQ(u128_to_string(0), "0");
  EXPECT_EQ(u128_to_string(UINT64_MAX), "18446744073709551615");
  // The cast comes before the addition: in 64 bits UINT64_MAX + 1 would wrap to 0. The product
  // further down needs its cast for the same reason.
  EXPECT_EQ(u128_to_string(static_cast<u128>(UINT64_MAX) + 1), "18446744073709551616");
  EXPECT_EQ(u128_to_string(static_cast<u128>(1) << 100), "1267650600228229401496703205376");
  // The product is 10^38, a 1 followed by 38 zeros, so a conversion that works in groups of digits
  // and forgets to pad a group with zeros would show up here.
  EXPECT_EQ(u128_to_string(static_cast<u128>(10000000000000000000ULL) * 10000000000000000000ULL),
            "100000000000000000000000000000000000000");
  EXPECT_EQ(u128_to_string(U128_MAX), "340282366920938463463374607431768211455");
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  Sample s;
  s.items = {{1, "x"}, {2, ""}};
  s.counts = {{"k", 3}};
  s.note = "n";
  s.ratio = 0.25;
  EXPECT_EQ(json::to_json(s),
            R"({"small":0,"signed32":0,"signed64":0,"big":0,"ratio":0.25,"flag":false,)"
            R"("items":[{"a":1,"b":"x"},{"a":2,"b":""}],"note":"n","counts":{"k":3},"tail":"default"})");

  // Shows what counts as empty: the absent note disappears, but the empty list, map and tail are
  // still written because their fields lack omit_empty. Empty containers stay on one line even in
  // the pretty style.
  Sample empty;
  empty.tail = "";
  EXPECT_EQ(json::to_json(empty, Style::pretty),
            "{\n"
            "  \"small\": 0,\n"
            "  \"signed32\": 0,\n"
            "  \"signed64\": 0,\n"
            "  \"big\": 0,\n"
            "  \"ratio\": 0.0,\n"
            "  \"flag\": false,\n"
            "  \"items\": [],\n"
            "  \"counts\": {},\n"
            "  \"tail\": \"\"\n"
            "}");

  Value v = Value::object();
  // z is inserted before a yet comes out after it, because a Value object writes its keys in
  // sorted order. Records keep the order of their description instead.
  v["z"] = Value(Value::Array{Value(1), Value(Value::Array{}), Value(Value::Object{})});
  v["a"]["inner"] = Value("t");
  EXPECT_EQ(json::to_json(v, Style::pretty),
            "{\n"
            "  \"a\": {\n"
            "    \"inner\": \"t\"\n"
            "  },\n"
            "  \"z\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::to_json(v), R"({"a":{"inner":"t"},"z":[1,[],{}]})");
}

// What only reply records hold: texts and lists they do not own, coin
// amounts with eight decimals, rows already written; and the line layout
// with a bare colon.
struct ReplySample {
  // This and the span below only refer to their data, so the text and the list must outlive the
  // record until it has been written.
  std::string_view text;
  std::span<const Inner> items;
  json::Fixed8 coins;
  json::RawJson row;
  std::optional<std::string_view> absent;
};
constexpr auto describe(json::Tag<ReplySample>) {
  using R = ReplySample;
  return json::record<R>("ReplySample", json::field("text", &R::text), json::field("items", &R::items),
                         json::field("coins", &R::coins), json::field("row", &R::row),
                         json::field("absent", &R::absent, json::omit_empty));
}

TEST(JsonWriter, ReplyRecordsAndTheLineLayout) {
  // A named vector, because the record keeps just a span of it; a temporary would be gone before
  // to_json runs.
  const std::vector<Inner> items = {{1, "x"}};
  const ReplySample r{"a\"b", items, {0.25}, {"{\n  \"k\":1\n}"}, std::nullopt};
  // The row is copied byte for byte, with its line breaks and indentation, even though the style
  // around it is compact. The coin amount keeps its trailing zeros: 0.25 is written as 0.25000000.
  EXPECT_EQ(json::to_json(r), "{\"text\":\"a\\\"b\",\"items\":[{\"a\":1,\"b\":\"x\"}],\"coins\":0.25000000,"
                              "\"row\":{\n  \"k\":1\n}}");
  EXPECT_EQ(json::to_json(Inner{3, "y"}, Style::lines), "{\n  \"a\":3,\n  \"b\":\"y\"\n}");
  EXPECT_TRUE(json::to_json(Sample{}, Style::lines).starts_with("{\n  \"small\":0,\n  \"sign"));

  // Fixed notation with eight decimals, digit for digit as the replies
  // printed it before ("{:.8f}"), rounding and large values included.
  EXPECT_EQ(json::to_json(json::Fixed8{0}), "0.00000000");
  EXPECT_EQ(json::to_json(json::Fixed8{1}), "1.00000000");
  // The list covers values that round at the eighth decimal, such as 5e-9, and the smallest normal
  // double, which prints as zero. The largest double has 309 digits before the point, so the
  // output can be far longer than a usual number.
  for (const double v : {0.1, 1e-8, 5e-9, 0.000000015, 0.125, 2.5e-9, 123456.789, 184467440737.09551615, 100.0,
                         -2.5, 1e16, 1e300, std::numeric_limits<double>::max(), std::numeric_limits<double>::min()}) {
    EXPECT_EQ(json::to_json(json::Fixed8{v}), fmt::format("{:.8f}", v)) << v;
  }
}

TEST(JsonWriter, PrettyWritingContinuesAtTheWritersDepth) {
  std::string out;
  json::Writer w(out, Style::pretty);
  w.begin_object();
  // The key has to be written first, since the value that follows attaches to it. Inner then
  // starts at depth one, which is why its members are indented by four spaces and its closing
  // brace by two.
  w.key("inner");
  json::write(w, Inner{7, "s"});
  w.end_object();
  EXPECT_EQ(out, "{\n  \"inner\": {\n    \"a\": 7,\n    \"b\": \"s\"\n  }\n}");
}

// Syntax errors, each with its position (line from 1, column = bytes consumed
// on the line).
TEST(JsonReader, SyntaxErrorsNameTheFaultAndPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"{\n  \"a\": [\n    1,\n    ]\n}", "trailing comma at line 4 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  // Value accepts each JSON kind, so the failures here come from syntax, nesting or number range
  // and not from a type mismatch.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of(json::parse<Value>(text)), message) << "input: " << text;
  }
}

TEST(JsonReader, DebugQuotingOfTextsInMessages) {
  EXPECT_EQ(json::debug_quoted(std::string("a\"b\\c\n\r\t\0\x01\x7f é", 14)), R"("a\"b\\c\n\r\t\0\u{1}\u{7f} é")");
  EXPECT_EQ(error_of(json::parse<bool>(R"("x\u0002y")")), R"(invalid type: string "x\u{2}y", expected a boolean at line 1 column 10)");
}

TEST(JsonReader, NestingIsBounded) {
  // 127 open brackets are accepted and the 128th is refused as soon as it is met, which is why the
  // error below names column 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse<Value>(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(json::parse<Value>(deep)), "recursion limit exceeded at line 1 column 128");
  // Skipped members count as well.
  std::string skipped = "{\"unknown\":" + std::string(200, '[');
  // The enclosing object uses one level, leaving 126 for the brackets. The 127th bracket fails,
  // and with the 11 bytes before it that is column 138.
  EXPECT_EQ(error_of(json::parse<Inner>(skipped)), "recursion limit exceeded at line 1 column 138");
  // A huge input of brackets must neither crash nor recurse without bound.
  EXPECT_FALSE(json::parse<Value>(std::string(1'000'000, '{')).has_value());
}

TEST(JsonReader, StringsDecodeEscapesAndKeepRawUtf8) {
  // The escaped pair d83d de00 must join into the single code point U+1F600. The last case puts
  // long plain runs on both sides of an escape, so text before and after it must be joined without
  // loss.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"ü€😀\x7f\"", "ü€😀\x7f"},
      {"\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"",
       std::string(40, 'x') + "\n" + std::string(40, 'y')},
  };
  for (const auto& [text, decoded] : cases) {
    auto v = json::parse<std::string>(text);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(*v, decoded);
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // A whole number stays an integer while it fits 64 bits, signed or unsigned; one step further,
  // 18446744073709551616 becomes floating point. So does -0, because an integer cannot keep the
  // sign of zero. A value too small for a double, 1e-400, becomes 0.0, whereas one too large is an
  // error.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"0", Value(0)},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-1", Value(-1)},
      {"-0", Value(-0.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"1E2", Value(100.0)},
      {"2.5e-3", Value(0.0025)},
      {"1e-400", Value(0.0)},
  };
  for (const auto& [text, value] : cases) {
    auto v = json::parse<Value>(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(*v, value) << text;
    // Kind is checked separately from value, because typed reading depends on it: 1E2 is floating
    // point and would be refused for an integer field.
    EXPECT_EQ(v->kind(), value.kind()) << text;
  }
}

TEST(JsonValue, ObjectsSortKeysAndKeepTheLaterDuplicate) {
  auto v = json::parse<Value>(R"( {"b":[true,null,-2,2.5,"s"],"a":{"x":1,"x":2}} )");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::to_json(*v), R"({"a":{"x":2},"b":[true,null,-2,2.5,"s"]})");
  // find returns a null pointer for a missing key, so this must stop the test before the next line
  // dereferences the result.
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(*v->find("a")->find("x"), Value(2));
  EXPECT_EQ(v->find("missing"), nullptr);
}

// Typed reading: every record-level message with its position.
TEST(JsonRecords, ReaderMessagesForTypedFields) {
  // Holds the fields an object must have and leaves out note and tail. Note that ratio is given as
  // the integer 1, which a double field accepts. The case that uses it can therefore fail only on
  // what follows the record.
  const std::string base = R"("small":1,"signed32":-2,"signed64":3,"big":4,"ratio":1,"flag":true,"items":[],"counts":{})";
  // "Invalid value" means the right kind but out of range, as with 256 for small; "invalid type"
  // means the wrong kind, so 1e2 is refused although it is whole. A missing field is the first one
  // absent in description order. Duplicates are caught after the colon, before the second value is
  // read: in {"small":1,"small":2} that is column 19.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected struct Sample at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Sample at line 1 column 3"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct Sample at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"{\"small\":256}", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"{\"small\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"{\"small\":1.0}", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {"{\"small\":1e2}", "invalid type: floating point `100.0`, expected u8 at line 1 column 12"},
      {"{\"big\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"{\"big\":\"7\"}", "invalid type: string \"7\", expected u64 at line 1 column 10"},
      {"{\"signed32\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
      {"{\"signed32\":-2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 23"},
      {"{\"signed64\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {"{\"ratio\":\"x\"}", "invalid type: string \"x\", expected f64 at line 1 column 12"},
      {"{\"flag\":0}", "invalid type: integer `0`, expected a boolean at line 1 column 9"},
      {"{\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"items\":[3]}", "invalid type: integer `3`, expected struct Inner at line 1 column 11"},
      {"{\"items\":[[1]]}", "invalid length 1, expected struct Inner with 2 elements at line 1 column 13"},
      {"{\"items\":[[1,\"b\",3]]}", "trailing characters at line 1 column 18"},
      {"{\"items\":[[1,\"b\",]]}", "trailing comma at line 1 column 18"},
      {"{\"items\":[{\"a\":1}]}", "missing field `b` at line 1 column 17"},
      {"{\"counts\":[]}", "invalid type: sequence, expected a map at line 1 column 10"},
      {"{\"counts\":{\"k\":null}}", "invalid type: null, expected u32 at line 1 column 19"},
      {"{\"note\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"small\":1,\"small\":2}", "duplicate field `small` at line 1 column 19"},
      {"{}", "missing field `small` at line 1 column 2"},
      {"{\"small\":1,\"big\":2}", "missing field `signed32` at line 1 column 19"},
      {"[1,2,3,4,1.5,true]", "invalid length 6, expected struct Sample with 10 elements at line 1 column 18"},
      {"{" + base + "} 1", "trailing characters at line 1 column 93"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of(json::parse<Sample>(text)), message) << "input: " << text;
  }
}

TEST(JsonRecords, ObjectAndArrayFormsReadTheSameRecord) {
  Sample expected;
  expected.small = 255;
  expected.signed32 = -2147483648;
  // Taken from numeric_limits because the literal cannot be written directly: the minus sign is
  // applied after 9223372036854775808 is read, and that does not fit a signed 64-bit integer.
  expected.signed64 = std::numeric_limits<std::int64_t>::min();
  expected.big = UINT64_MAX;
  expected.ratio = -2.5;
  expected.flag = true;
  expected.items = {{4294967295u, "é"}};
  expected.note = std::nullopt;
  expected.counts = {{"a", 2}};
  // Both texts omit tail, so it must keep its default. The array can do so because tail is last
  // and defaulted; its nine elements fill the other fields by position, with null standing for
  // note. In the object text the repeated key "a" must end as 2.
  const std::vector<std::string> texts = {
      // Reverse order, unknown members of every kind, blanks everywhere.
      " {\r\n\t\"counts\" : {\"a\":1,\"a\":2}, \"items\":[{\"b\":\"\\u00e9\",\"a\":4294967295,\"zz\":[{}]}],"
      "\"memo\":{\"deep\":[1,\"x\",null,true,-0.5e3]},\"flag\":true,\"ratio\":-2.5,"
      "\"big\":18446744073709551615,\"signed64\":-9223372036854775808,"
      "\"signed32\":-2147483648,\"small\":255,\"note\":null} \n",
      R"([255,-2147483648,-9223372036854775808,18446744073709551615,-2.5,true,[[4294967295,"é"]],null,{"a":2}])",
  };
  for (const auto& text : texts) {
    auto got = json::parse<Sample>(text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, expected);
    // Writing back gives the canonical text, which reads to the same record.
    auto again = json::parse<Sample>(json::to_json(*got, Style::pretty));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, expected);
  }
  // An array may not stop before a required or optional field.
  EXPECT_EQ(error_of(json::parse<Sample>(R"([1,2,3,4,5,true,[]])")),
            "invalid length 7, expected struct Sample with 10 elements at line 1 column 19");
}

TEST(JsonRecords, UnorderedMapsAndOptionalPresence) {
  auto m = json::parse<std::unordered_map<std::string, std::optional<std::uint32_t>>>(R"({"a":null,"b":7,"b":8})");
  ASSERT_TRUE(m.has_value()) << m.error();
  // A null value still creates its key, so "a" is present with nullopt, while the repeated "b"
  // counts once and keeps 8.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), std::nullopt);
  EXPECT_EQ(m->at("b"), 8u);
}

TEST(JsonRecords, CustomFieldHooks) {
  auto p = json::parse<Point>(R"({"xy":[3,-4]})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->x, 3);
  EXPECT_EQ(p->y, -4);
  // The label is absent from the input without error and, being empty, is left out again when
  // written.
  EXPECT_EQ(json::to_json(*p), R"({"xy":[3,-4]})");
  EXPECT_EQ(json::to_json(Point{0, 0, "l"}), R"({"label":"l"})");
  EXPECT_EQ(error_of(json::parse<Point>(R"({"xy":[1]})")), "xy needs two numbers at line 1 column 9");
  EXPECT_EQ(error_of(json::parse<Point>(R"({"label":"x"})")), "missing field `xy` at line 1 column 13");
  EXPECT_EQ(error_of(json::parse<Point>(R"({"xy":[1,2],"xy":[1,2]})")), "duplicate field `xy` at line 1 column 17");
}

// Unknown members are skipped: a value we never use may hold a number past
// a double's range or an unpaired surrogate. Syntax errors still count, and
// a known member is still read strictly.
TEST(JsonRecords, UnknownMembersAreSkippedWhateverTheyHold) {
  const std::vector<std::string> odd = {
      "1e400", "-1e99999", "123456789012345678901234567890e300", R"("\uDC00")", R"("\uD800")", R"("\uD800x")",
      R"("\uD800\u0041")", R"("\uD800\uD800\uDC00")", R"(["\uDFFF", {"n": 1e500}])",
  };
  for (const std::string& value : odd) {
    // The odd value sits between two known members, so finding b correctly shows that skipping
    // ended exactly at the end of the value.
    const auto read = json::parse<Inner>("{\"a\":7,\"extra\":" + value + ",\"b\":\"x\"}");
    ASSERT_TRUE(read.has_value()) << value << ": " << read.error();
    EXPECT_EQ(*read, (Inner{7, "x"})) << value;
  }
  EXPECT_EQ(error_of(json::parse<Inner>(R"({"a":7,"b":"\uDC00"})")),
            "lone leading surrogate in hex escape at line 1 column 18");
  EXPECT_EQ(error_of(json::parse<Inner>(R"({"a":1e400,"b":"x"})")), "number out of range at line 1 column 10");
  // Skipping relaxes what a value may mean, not its grammar: an exponent without digits is still
  // refused, at the comma in column 8.
  EXPECT_EQ(error_of(json::parse<Inner>(R"({"x":1e,"a":1,"b":"x"})")), "invalid number at line 1 column 8");
  EXPECT_EQ(error_of(json::parse<Inner>(R"({"x":"\u12G4","a":1,"b":"x"})")), "invalid escape at line 1 column 11");
  // After a skipped value the reader is strict again.
  EXPECT_EQ(error_of(json::parse<Inner>(R"({"x":1e400,"a":1,"b":"\uDC00"})")),
            "lone leading surrogate in hex escape at line 1 column 28");
}

TEST(JsonRecords, HiddenStringsAndNullName) {
  json::Reader hidden("\"secret-key\"");
  // Both settings belong to the reader and are made before it is handed to parse. With this one
  // the message says "a string" instead of quoting the text, so the content does not reach error
  // output.
  hidden.set_hide_found_strings(true);
  EXPECT_EQ(error_of(json::parse<Inner>(hidden)), "invalid type: a string, expected struct Inner at line 1 column 12");
  json::Reader unit("{\"a\":1,\"b\":null}");
  // Changes how a null is named in messages; what is accepted stays the same.
  unit.set_null_description("unit value");
  EXPECT_EQ(error_of(json::parse<Inner>(unit)), "invalid type: unit value, expected a string at line 1 column 15");
}

TEST(JsonEnums, TaggedVariantsReadAndWrite) {
  const Message hello{Hello{1, "h:1"}};
  EXPECT_EQ(json::to_json(hello), R"({"Hello":{"version":1,"addr":"h:1"}})");
  EXPECT_EQ(json::to_json(Message{Hello{1, std::nullopt}}), R"({"Hello":{"version":1,"addr":null}})");
  EXPECT_EQ(json::to_json(Message{Quit{}}), R"("Quit")");
  EXPECT_EQ(json::to_json(Message{Ping{5}}, Style::pretty), "{\n  \"Ping\": {\n    \"nonce\": 5\n  }\n}");

  // A payload may be an object or an array, unknown members inside it are skipped, and a variant
  // without payload may also be spelled as an object holding null.
  const std::vector<std::pair<std::string, Message>> good = {
      {R"({"Hello":{"version":1,"addr":"h:1"}})", hello},
      {R"( { "Hello" : [1,"h:1"] } )", hello},
      {R"({"Hello":{"version":2}})", Message{Hello{2, std::nullopt}}},
      {R"({"Ping":{"nonce":9,"extra":[{}]}})", Message{Ping{9}}},
      {R"("Quit")", Message{Quit{}}},
      {R"({"Quit":null})", Message{Quit{}}},
  };
  for (const auto& [text, msg] : good) {
    auto got = json::parse<Message>(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, msg) << text;
  }

  // Variant names are case-sensitive. A bare "Ping" is refused because that variant has a payload,
  // and a second member is refused at the comma, column 20, before its name is looked at.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"ping":{"nonce":1}})", "unknown variant `ping`, expected one of `Hello`, `Ping`, `Quit` at line 1 column 8"},
      {R"("Pong")", "unknown variant `Pong`, expected one of `Hello`, `Ping`, `Quit` at line 1 column 6"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"(5)", "invalid type: integer `5`, expected enum Message at line 1 column 1"},
      {R"({"Ping":5})", "invalid type: integer `5`, expected struct variant Message::Ping at line 1 column 9"},
      {R"({"Ping":[]})", "invalid length 0, expected struct variant Message::Ping with 1 element at line 1 column 10"},
      {R"({"Hello":[1]})", "invalid length 1, expected struct variant Message::Hello with 2 elements at line 1 column 12"},
      {R"({"Ping":{"nonce":1},"Hello":{}})", "expected `}` at line 1 column 20"},
      {R"({"Ping":{}})", "missing field `nonce` at line 1 column 10"},
      {R"({"Ping":{"nonce":1,"nonce":2}})", "duplicate field `nonce` at line 1 column 27"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Ping":{"nonce":1})", "EOF while parsing an object at line 1 column 19"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(error_of(json::parse<Message>(text)), message) << "input: " << text;
  }
}

TEST(JsonU128, ExactOverTheFullRange) {
  // The second text is either the decimal result or the error. The largest value plus one has the
  // same 39 digits, so overflow must be detected by value and not by length. Reading 1.5 takes the
  // 1 and leaves the point as trailing characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
      {"999999999999999999999999999999999999999999", "number out of range at line 1 column 42"},
      {"-1", "number out of range at line 1 column 1"},
      {"00", "invalid number at line 1 column 2"},
      {"\"5\"", "invalid type: string \"5\", expected u128 at line 1 column 3"},
      {"1.5", "trailing characters at line 1 column 2"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = json::parse<u128>(text);
    EXPECT_EQ(v ? u128_to_string(*v) : v.error(), expected) << text;
  }
}

}  // namespace
}  // namespace qeln::testing_json
