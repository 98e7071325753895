#pragma once
// The one JSON writer of the project. It appends to a caller-owned
// std::string in one of two canonical styles and cannot fail:
//
//   compact: no whitespace at all (wire form, transaction ids).
//   pretty:  one member or element per line, two spaces of indentation per
//            depth, ": " after keys, "{}" / "[]" for empty containers, line
//            feeds only, nothing after the final bracket.
//   lines:   as pretty, but a bare ":" after keys (the form of some HTTP
//            replies).
//
// Usage: open containers with begin_object/begin_array, put `key()` before
// every member value, and call the value functions for scalars. The writer
// does not check that calls are well nested; record writers (json_record.h)
// drive it correctly.
//
// Texts are written as given: escapes only for '"', '\\' and bytes below
// 0x20 (\b \t \n \f \r, else \u00xx in lowercase); '/' , 0x7F and bytes
// above 0x7F are copied raw. Doubles use the shortest text that reads back
// to the same value (1.0, 1.5, 0.0001, 1e-8, 1e16); NaN and infinities are
// written as null.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ledger/u128.h"

namespace qeln::json {

enum class Style { compact, pretty, lines };

// Appends `text` as a JSON string (quotes included).
void append_string(std::string& out, std::string_view text);

// Appends the shortest round-trip text of `v` ("null" for NaN/infinity).
void append_double(std::string& out, double v);

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}
  // A writer that goes on inside `open` containers that an earlier writer
  // of the same text opened, each already holding a member or element:
  // what it writes joins that text as if one writer had written both.
  Writer(std::string& out, Style style, std::size_t open) : out_(out), style_(style), depth_(open) {
    if (open > kInlineDepth) deep_.resize(open - kInlineDepth);
    for (std::size_t level = 0; level < open; ++level) slot(level) = 1;
  }

  std::string& buffer() { return out_; }
  Style style() const { return style_; }
  int depth() const { return static_cast<int>(depth_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts a member: separator, indentation, the key and the colon.
  void key(std::string_view name) {
    item_prefix();
    append_string(out_, name);
    if (style_ == Style::pretty) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    after_key_ = true;
  }

  void null() {
    value_prefix();
    out_.append("null", 4);
  }
  void boolean(bool v) {
    value_prefix();
    if (v) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void unsigned_integer(std::uint64_t v) {
    value_prefix();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void signed_integer(std::int64_t v) {
    value_prefix();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void u128_integer(u128 v) {
    value_prefix();
    append_u128(out_, v);
  }
  void floating(double v) {
    value_prefix();
    append_double(out_, v);
  }
  void string(std::string_view v) {
    value_prefix();
    append_string(out_, v);
  }
  // Inserts text that already is one JSON value, unchanged.
  void raw_value(std::string_view json_text) {
    value_prefix();
    out_.append(json_text);
  }

 private:
  // Before any value: a value that follows a key needs nothing more; an
  // array element or the top-level value gets its separator/indentation.
  void value_prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ != 0) item_prefix();
  }
  void item_prefix() {
    if (depth_ == 0) return;
    char& has = slot(depth_ - 1);
    if (has) out_.push_back(',');
    has = 1;
    if (style_ != Style::compact) newline_indent(depth_);
  }
  void open(char bracket) {
    value_prefix();
    out_.push_back(bracket);
    if (depth_ >= kInlineDepth) deep_.resize(depth_ + 1 - kInlineDepth);
    ++depth_;
    slot(depth_ - 1) = 0;
  }
  void close(char bracket) {
    bool had_items = false;
    if (depth_ > 0) {
      had_items = slot(depth_ - 1) != 0;
      --depth_;
    }
    if (had_items && style_ != Style::compact) newline_indent(depth_);
    out_.push_back(bracket);
  }
  void newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }
  char& slot(std::size_t level) {
    return level < kInlineDepth ? inline_[level] : deep_[level - kInlineDepth];
  }

  static constexpr std::size_t kInlineDepth = 32;

  std::string& out_;
  Style style_;
  bool after_key_ = false;
  // Per open container: whether it holds a member yet. Deep nesting spills
  // into `deep_`, so ordinary records never allocate here.
  std::size_t depth_ = 0;
  char inline_[kInlineDepth] = {};
  std::vector<char> deep_;
};

}  // namespace qeln::json
