#pragma once
// The one JSON reader of the project: a strict (RFC 8259) pull reader over a
// complete text held by the caller. It never throws and never reads past the
// text; any input, including invalid UTF-8 or deep nesting, ends in either a
// value or one error.
//
// The first failure is kept as a message plus a byte offset; `error()` gives
// "<message> at line L column C" (line from 1; column = bytes consumed on that
// line, 0 before its first byte). Every reading call returns false on failure;
// callers pass the false upwards and stop (later failures do not replace the
// first one).
//
// Typed reading (records, lists, maps, enums) is built on this class in
// json_record.h; most code only calls `json::parse<T>(text)` from there.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger/u128.h"

namespace qeln::json {

// What a read expected, for "invalid type" / "invalid length" messages:
// "u32", "a string", "struct Block", "struct variant P2PMessage::Hello".
// Kept as pieces so the text is only built on the error path.
struct Expecting {
  std::string_view prefix;  // "u32", "struct ", "struct variant ", "enum "
  std::string_view scope;   // enum name of a struct variant, else empty
  std::string_view name;    // record or variant name, else empty

  constexpr Expecting(const char* text) : prefix(text) {}
  constexpr Expecting(std::string_view text) : prefix(text) {}
  constexpr Expecting(std::string_view p, std::string_view s, std::string_view n)
      : prefix(p), scope(s), name(n) {}

  std::string str() const;
  // "<str()> with N elements" ("1 element" when N is 1).
  std::string with_length(std::size_t fields) const;
};

// Debug text of a string as messages quote it: in double quotes, with '"',
// '\\', \n, \r, \t and \0 escaped by a backslash and other control bytes
// (and 0x7F) as \u{xx}; everything else unchanged.
std::string debug_quoted(std::string_view text);

// A JSON number as read: non-negative integers that fit 64 bits are
// `unsigned_int`, negative ones that fit are `signed_int`, all others
// (fraction, exponent, too large, "-0") are `floating`.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // ---- failure state
  bool ok() const { return !failed_; }
  // "<message> at line L column C"; empty while ok().
  std::string error() const;
  const std::string& error_message() const { return message_; }
  // Records a failure at the bytes consumed so far. Always returns false.
  bool fail(std::string message) { return fail_at(p_, std::move(message)); }
  // Records a failure counting the next byte as consumed (the byte that was
  // wrong). Always returns false.
  bool fail_after_next(std::string message) {
    return fail_at(p_ == end_ ? p_ : p_ + 1, std::move(message));
  }

  // ---- message options
  // How a found null is named in "invalid type" messages (default "null").
  void set_null_description(std::string_view text) { null_name_ = text; }
  // Found strings are named "a string" without their text, for inputs that
  // may hold secrets (wallet files, request bodies), so no error text
  // repeats them; digits run into letters ("12ab...") are "invalid number"
  // rather than named.
  void set_hide_found_strings(bool hide) { hide_strings_ = hide; }

  // ---- position
  // The next byte after blanks (space, tab, LF, CR), not consumed; -1 at the end.
  int peek() {
    skip_blanks();
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }
  void skip_byte() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // ---- scalars: each skips leading blanks and reads one value or fails
  // with "invalid type: <found>, expected <what>" (or a syntax error).
  bool read_null(Expecting what = "unit");
  bool read_bool(bool& out);
  // Integers of a field of range [0, max], named `what` ("u32").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view what);
  // Integers of a field of range [min, max], named `what` ("i64").
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view what);
  // Decimal digits only, exact over 128 bits (no sign, fraction or exponent).
  bool read_u128(u128& out);
  // Any JSON number, as a double ("f64").
  bool read_f64(double& out);
  // Any JSON number as read (see Number).
  bool read_number(Number& out);
  // A JSON string, escapes decoded, into `out` (its capacity is reused).
  bool read_string(std::string& out);
  // A JSON string as a view: into the text when it holds no escapes, else
  // into scratch space that the next string read of this reader reuses.
  bool read_string_view(std::string_view& out);

  // ---- containers
  enum class Step { item, end, error };
  // Consumes the '{' or '[' at peek(), with the nesting limit.
  bool enter_container();
  // Member loop of an object (after enter_container): `item` when a member
  // follows (its key and the ':' consumed), `end` at the '}' (consumed).
  // `first` starts true and is kept by the caller.
  Step next_member(bool& first, std::string_view& key);
  // Element loop of an array: `item` when an element follows (not yet
  // read), `end` at the ']' (consumed).
  Step next_element(bool& first);
  // After the last element of a fixed-length array: the ']' must follow;
  // a further element gives "trailing characters" ("trailing comma" for
  // only a comma before the ']').
  bool end_fixed_array();

  // Fails with "invalid type: <found>, expected <what>", naming the value
  // at peek() (scalars are read to name them; their syntax errors win).
  bool fail_invalid_type(const Expecting& what);
  // Reads and drops one value of any kind. Its syntax is checked; its
  // contents are not: a number beyond a double's range or an unpaired
  // surrogate escape in it is no failure.
  bool skip_value();
  // Only blanks may follow the value: else "trailing characters".
  bool finish();

 private:
  bool fail_at(const char* where, std::string message);
  bool skip_any();
  void skip_blanks();
  bool literal(const char* rest);  // after the first letter of true/false/null
  bool scan_number(Number& out);
  bool number_failure(Number& n, std::string_view what);
  // After the opening quote. Fills `view` (into the text, or into `buf`
  // when escapes had to be decoded).
  bool scan_string(std::string& buf, std::string_view& view, bool& copied);
  bool decode_escape(const char*& q, std::string& buf);
  bool read_hex4(const char*& q, unsigned& value);
  std::string describe_found();  // empty when a syntax error was recorded

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth;
  bool failed_ = false;
  bool hide_strings_ = false;
  bool skipping_ = false;  // inside skip_value
  std::size_t error_offset_ = 0;
  std::string message_;
  std::string scratch_;
  std::string_view null_name_ = "null";
};

}  // namespace qeln::json
