#include "ledger/json_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "ledger/json_scan.h"
#include "ledger/json_writer.h"
#include "ledger/text.h"


namespace qeln::json {
namespace {

constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c) - '0' < 10u; }

std::string float_text(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that from_chars found out of range is too large (rather
// than too small): the decimal position of its first significant digit.
bool out_of_range_is_overflow(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool seen_point = false;
  bool found = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) --magnitude;
    } else if (!found) {
      found = true;
      if (!seen_point) ++magnitude;
    } else if (!seen_point) {
      ++magnitude;
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Expecting::str() const {
  std::string out(prefix);
  if (!scope.empty()) {
    out += scope;
    out += "::";
  }
  out += name;
  return out;
}

std::string Expecting::with_length(std::size_t fields) const {
  return fmt::format("{} with {} element{}", str(), fields, fields == 1 ? "" : "s");
}

std::string Reader::error() const {
  if (!failed_) return {};
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* p = begin_;
  const char* stop = begin_ + error_offset_;
  // An empty text may have no buffer at all, which memchr must not be given.
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - begin_);
  }
  return fmt::format("{} at line {} column {}", message_, line, error_offset_ - line_start);
}

bool Reader::fail_at(const char* where, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = static_cast<std::size_t>(where - begin_);
    message_ = std::move(message);
  }
  return false;
}

void Reader::skip_blanks() {
  while (p_ != end_) {
    const char c = *p_;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++p_;
    } else {
      return;
    }
  }
}

bool Reader::literal(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_++ != *rest) return fail("expected ident");
  }
  return true;
}

bool Reader::read_null(Expecting what) {
  if (peek() != 'n') return fail_invalid_type(what);
  ++p_;
  return literal("ull");
}

bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c == 't') {
    ++p_;
    out = true;
    return literal("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return literal("alse");
  }
  return fail_invalid_type("a boolean");
}

bool Reader::scan_number(Number& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail("invalid number");
  std::uint64_t mantissa = 0;
  bool floating = false;
  const auto first = static_cast<unsigned char>(*p_);
  if (first == '0') {
    ++p_;
    if (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) return fail_after_next("invalid number");
  } else if (is_digit(first)) {
    while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) {
      const unsigned d = static_cast<unsigned char>(*p_) - '0';
      if (mantissa > (UINT64_MAX - d) / 10) floating = true;
      mantissa = mantissa * 10 + d;
      ++p_;
    }
  } else {
    return fail_after_next("invalid number");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(*p_))) return fail_after_next("invalid number");
    while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
    floating = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(*p_))) return fail_after_next("invalid number");
    while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
    floating = true;
  }
  if (!floating) {
    if (!negative) {
      out.kind = Number::Kind::unsigned_int;
      out.u = mantissa;
      return true;
    }
    if (mantissa != 0 && mantissa <= (1ULL << 63)) {
      out.kind = Number::Kind::signed_int;
      out.i = static_cast<std::int64_t>(0 - mantissa);
      return true;
    }
  }
  out.kind = Number::Kind::floating;
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));
  auto res = std::from_chars(text.data(), text.data() + text.size(), out.d);
  if (res.ec == std::errc::result_out_of_range) {
    if (out_of_range_is_overflow(text)) {
      // A skipped value is never used: well-formed is enough.
      if (skipping_) {
        out.d = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
      }
      return fail("number out of range");
    }
    out.d = negative ? -0.0 : 0.0;
  }
  return true;
}

bool Reader::read_number(Number& out) {
  const int c = peek();
  if (c != '-' && !(c >= 0 && is_digit(static_cast<unsigned char>(c)))) return fail_invalid_type("a number");
  return scan_number(out);
}

bool Reader::number_failure(Number& n, std::string_view what) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, what));
    case Number::Kind::signed_int:
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, what));
    case Number::Kind::floating:
      break;
  }
  return fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.d), what));
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view what) {
  const int c = peek();
  if (c >= '1' && c <= '9') {
    // Fast path: up to 19 digits that end the number.
    const char* q = p_;
    std::uint64_t v = 0;
    const char* stop = end_ - q > 19 ? q + 19 : end_;
    while (q != stop && is_digit(static_cast<unsigned char>(*q))) v = v * 10 + static_cast<unsigned>(*q++ - '0');
    if (q == end_ || !(is_digit(static_cast<unsigned char>(*q)) || *q == '.' || *q == 'e' || *q == 'E')) {
      p_ = q;
      if (v > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, what));
      out = v;
      return true;
    }
  } else if (c != '-' && c != '0') {
    return fail_invalid_type(what);
  }
  Number n;
  if (!scan_number(n)) return false;
  if (n.kind != Number::Kind::unsigned_int || n.u > max) return number_failure(n, what);
  out = n.u;
  return true;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view what) {
  const int c = peek();
  if (c != '-' && !(c >= 0 && is_digit(static_cast<unsigned char>(c)))) return fail_invalid_type(what);
  Number n;
  if (!scan_number(n)) return false;
  if (n.kind == Number::Kind::unsigned_int && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::Kind::signed_int && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  return number_failure(n, what);
}

bool Reader::read_f64(double& out) {
  const int c = peek();
  if (c != '-' && !(c >= 0 && is_digit(static_cast<unsigned char>(c)))) return fail_invalid_type("f64");
  Number n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_int: out = static_cast<double>(n.u); break;
    case Number::Kind::signed_int: out = static_cast<double>(n.i); break;
    case Number::Kind::floating: out = n.d; break;
  }
  return true;
}

bool Reader::read_u128(u128& out) {
  const int c = peek();
  if (c == '-') return fail_after_next("number out of range");
  if (!(c >= 0 && is_digit(static_cast<unsigned char>(c)))) return fail_invalid_type("u128");
  if (c == '0') {
    ++p_;
    if (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) return fail_after_next("invalid number");
    out = 0;
    return true;
  }
  u128 v = 0;
  bool overflow = false;
  while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) {
    const unsigned d = static_cast<unsigned char>(*p_) - '0';
    if (v > (U128_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
    ++p_;
  }
  if (overflow) return fail("number out of range");
  out = v;
  return true;
}

bool Reader::read_hex4(const char*& q, unsigned& value) {
  if (end_ - q < 4) {
    p_ = end_;
    return fail("EOF while parsing a string");
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<unsigned char>(q[i]));
    if (h < 0) {
      p_ = q + i + 1;
      return fail("invalid escape");
    }
    value = value * 16 + static_cast<unsigned>(h);
  }
  q += 4;
  return true;
}

// q points at the backslash; on success it is moved past the escape.
bool Reader::decode_escape(const char*& q, std::string& buf) {
  ++q;
  if (q == end_) {
    p_ = end_;
    return fail("EOF while parsing a string");
  }
  const char e = *q++;
  switch (e) {
    case '"': buf.push_back('"'); return true;
    case '\\': buf.push_back('\\'); return true;
    case '/': buf.push_back('/'); return true;
    case 'b': buf.push_back('\b'); return true;
    case 'f': buf.push_back('\f'); return true;
    case 'n': buf.push_back('\n'); return true;
    case 'r': buf.push_back('\r'); return true;
    case 't': buf.push_back('\t'); return true;
    case 'u': break;
    default:
      p_ = q;
      return fail("invalid escape");
  }
  unsigned cp = 0;
  if (!read_hex4(q, cp)) return false;
  // In a skipped string an unpaired surrogate is only a character we never
  // use; it stands for U+FFFD, and what follows is read as usual.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    if (skipping_) {
      append_utf8(buf, 0xFFFD);
      return true;
    }
    p_ = q;
    return fail("lone leading surrogate in hex escape");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (skipping_ && !(end_ - q >= 6 && q[0] == '\\' && q[1] == 'u')) {
      append_utf8(buf, 0xFFFD);
      return true;
    }
    const char* second = q;
    for (const char expected : {'\\', 'u'}) {
      if (q == end_) {
        p_ = end_;
        return fail("EOF while parsing a string");
      }
      if (*q++ != expected) {
        p_ = q;
        return fail("unexpected end of hex escape");
      }
    }
    unsigned low = 0;
    if (!read_hex4(q, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      if (skipping_) {
        append_utf8(buf, 0xFFFD);
        q = second;  // the second escape is a character of its own
        return true;
      }
      p_ = q;
      return fail("lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(buf, cp);
  return true;
}

bool Reader::scan_string(std::string& buf, std::string_view& view, bool& copied) {
  const char* start = p_;
  const char* segment = p_;
  const char* q = p_;
  copied = false;
  for (;;) {
    q = detail::find_string_special<true>(q, end_);
    if (q == end_) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      if (copied) {
        buf.append(segment, q);
        view = buf;
      } else {
        view = std::string_view(start, static_cast<std::size_t>(q - start));
      }
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (copied) {
        buf.append(segment, q);
      } else {
        buf.assign(start, q);
        copied = true;
      }
      if (!decode_escape(q, buf)) return false;
      segment = q;
      continue;
    }
    if (c < 0x20) {
      p_ = q + 1;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t len =
        utf8_sequence_length(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      p_ = q + 1;
      return fail("invalid unicode code point");
    }
    q += len;
  }
}

bool Reader::read_string(std::string& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  ++p_;
  std::string_view view;
  bool copied = false;
  if (!scan_string(out, view, copied)) return false;
  if (!copied) out.assign(view);
  return true;
}

bool Reader::read_string_view(std::string_view& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  ++p_;
  bool copied = false;
  return scan_string(scratch_, out, copied);
}

bool Reader::enter_container() {
  if (--remaining_depth_ == 0) return fail_after_next("recursion limit exceeded");
  ++p_;
  return true;
}

Reader::Step Reader::next_member(bool& first, std::string_view& key) {
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing an object"), Step::error;
  char c = *p_;
  if (c == '}') {
    ++p_;
    ++remaining_depth_;
    return Step::end;
  }
  if (!first) {
    if (c != ',') return fail_after_next("expected `,` or `}`"), Step::error;
    ++p_;
    skip_blanks();
    if (p_ == end_) return fail("EOF while parsing a value"), Step::error;
    c = *p_;
  }
  first = false;
  if (c != '"') {
    if (c == '}') return fail_after_next("trailing comma"), Step::error;
    return fail_after_next("key must be a string"), Step::error;
  }
  ++p_;
  bool copied = false;
  if (!scan_string(scratch_, key, copied)) return Step::error;
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing an object"), Step::error;
  if (*p_ != ':') return fail_after_next("expected `:`"), Step::error;
  ++p_;
  return Step::item;
}

Reader::Step Reader::next_element(bool& first) {
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing a list"), Step::error;
  const char c = *p_;
  if (c == ']') {
    ++p_;
    ++remaining_depth_;
    return Step::end;
  }
  if (!first) {
    if (c != ',') return fail_after_next("expected `,` or `]`"), Step::error;
    ++p_;
    skip_blanks();
    if (p_ == end_) return fail("EOF while parsing a value"), Step::error;
    if (*p_ == ']') return fail_after_next("trailing comma"), Step::error;
  }
  first = false;
  return Step::item;
}

bool Reader::end_fixed_array() {
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    ++remaining_depth_;
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == ']') return fail_after_next("trailing comma");
  }
  return fail_after_next("trailing characters");
}

std::string Reader::describe_found() {
  const int c = peek();
  switch (c) {
    case -1: fail("EOF while parsing a value"); return {};
    case 'n': ++p_; return literal("ull") ? std::string(null_name_) : std::string();
    case 't': ++p_; return literal("rue") ? "boolean `true`" : std::string();
    case 'f': ++p_; return literal("alse") ? "boolean `false`" : std::string();
    case '[': return "sequence";
    case '{': return "map";
    case '"': {
      ++p_;
      std::string text;
      std::string_view view;
      bool copied = false;
      if (!scan_string(text, view, copied)) return {};
      if (hide_strings_) return "a string";
      return "string " + debug_quoted(view);
    }
    default: break;
  }
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    if (!scan_number(n)) return {};
    // Digits run into letters are the start of a bare key or phrase, not a
    // number: naming them would repeat part of it.
    if (hide_strings_ && p_ != end_ && (std::isalpha(static_cast<unsigned char>(*p_)) || *p_ == '_')) {
      fail_after_next("invalid number");
      return {};
    }
    switch (n.kind) {
      case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
      case Number::Kind::signed_int: return fmt::format("integer `{}`", n.i);
      case Number::Kind::floating: return fmt::format("floating point `{}`", float_text(n.d));
    }
  }
  fail_after_next("expected value");
  return {};
}

bool Reader::fail_invalid_type(const Expecting& what) {
  std::string found = describe_found();
  if (failed_) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, what.str()));
}

bool Reader::skip_value() {
  // Unknown members are skipped with their values: only their syntax is
  // checked, not whether a number fits a double or a surrogate is paired.
  const bool outermost = !skipping_;
  skipping_ = true;
  const bool ok = skip_any();
  if (outermost) skipping_ = false;
  return ok;
}

bool Reader::skip_any() {
  const int c = peek();
  switch (c) {
    case -1: return fail("EOF while parsing a value");
    case 'n': ++p_; return literal("ull");
    case 't': ++p_; return literal("rue");
    case 'f': ++p_; return literal("alse");
    case '"': {
      ++p_;
      std::string_view view;
      bool copied = false;
      return scan_string(scratch_, view, copied);
    }
    case '[': {
      if (!enter_container()) return false;
      bool first = true;
      for (;;) {
        const Step s = next_element(first);
        if (s == Step::end) return true;
        if (s == Step::error || !skip_any()) return false;
      }
    }
    case '{': {
      if (!enter_container()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        const Step s = next_member(first, key);
        if (s == Step::end) return true;
        if (s == Step::error || !skip_any()) return false;
      }
    }
    default: break;
  }
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    return scan_number(n);
  }
  return fail_after_next("expected value");
}

bool Reader::finish() {
  if (failed_) return false;
  skip_blanks();
  if (p_ != end_) return fail_after_next("trailing characters");
  return true;
}

}  // namespace qeln::json
