#pragma once
// A generic JSON value for the few places that build or inspect JSON without
// a fixed record (HTTP replies, ad-hoc documents). Object keys are kept sorted
// (std::map), so writing a Value is deterministic. Numbers keep their JSON
// kind: non-negative integers that fit 64 bits are unsigned, negative ones
// signed, everything else a double.
//
// Reading (`json::parse<Value>(text)`) uses the same strict reader as the
// records; a key repeated in one object keeps the later value.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ledger/json_record.h"

namespace qeln::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(v);
  }
  Value(double v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Array v) : data_(std::move(v)) {}
  Value(Object v) : data_(std::move(v)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }

  // Pointer to the held alternative, or nullptr when the kind differs.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&data_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&data_); }

  // Member access; a null value becomes an empty object first. Panics when
  // the value holds something other than an object.
  Value& operator[](std::string_view key);
  // The member `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;
  // Appends to an array; a null value becomes an empty array first. Panics
  // when the value holds something other than an array.
  void push_back(Value v);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out);
  static void write(Writer& w, const Value& v);
};

}  // namespace qeln::json
