#pragma once
// Typed JSON: reading text straight into C++ values and writing them back,
// with no intermediate tree.
//
// Supported types: bool, unsigned/signed integers (u8..u64, i8..i64), u128,
// double, std::string, std::vector<T>, std::optional<T> (null or missing is
// nullopt), std::map / std::unordered_map from std::string (objects only; a
// repeated key: the later value wins), json::Value, and any type described
// once by a record or tagged-enum descriptor found by ADL:
//
//   struct TxOutput { std::uint64_t value = 0; std::string address; };
//   constexpr auto describe(json::Tag<TxOutput>) {
//     return json::record<TxOutput>("TxOutput",
//         json::field("value", &TxOutput::value),
//         json::field("address", &TxOutput::address));
//   }
//
// Records read from an object (any member order, unknown keys skipped with
// their value, "duplicate field `k`", "missing field `k`" for the first
// missing required field in field order) or from an array of the field
// values in order ("invalid length N, expected struct X with M elements";
// extra elements: "trailing characters" / "trailing comma"). Writers emit the
// fields in order. Field flags:
//   json::defaulted   missing (object or array end) keeps the member's
//                     initial value in a default-constructed record;
//   json::omit_empty  the writer leaves the member out when it is empty
//                     (empty string, vector or map; nullopt).
// std::optional fields may be missing from an object; in the array form they
// count as required (null stands for absent) unless `defaulted` is given.
// Odd fields take hooks: json::custom_field(key, read, write[, skip]) with
// `bool read(Reader&, Record&)`, `void write(Writer&, const Record&)` and
// `bool skip(const Record&)` (leave the member out when true).
//
// Tagged enums (one-key objects {"Variant": {...}}; unit variants as a bare
// string) wrap a std::variant member:
//
//   struct Message { std::variant<Hello, Ping> body; };
//   constexpr auto describe(json::Tag<Message>) {
//     return json::tagged<Message>("Message", &Message::body, {"Hello", "Ping"});
//   }
//
// Alternatives are described records ("struct variant Message::Hello" in
// messages) or unit variants (types derived from json::UnitVariant).
// Reading assigns the fields the text holds, so read into a default-
// constructed value (json::parse does); lists and maps are cleared first.
// Other types plug in by specialising json::Codec<T> with
// `static bool read(Reader&, T&)` and `static void write(Writer&, const T&)`.
//
// Reply records, which are only written, may also hold std::string_view
// (a text they do not own), std::span<const T> (a list they do not own),
// json::Fixed8 (a number in fixed notation with eight decimals: coin amounts
// of replies) and json::RawJson (text that already is one JSON value).
// These have no reader.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ledger/error.h"
#include "ledger/json_reader.h"
#include "ledger/json_writer.h"

namespace qeln::json {

template <class T>
struct Tag {};

// Field flags.
inline constexpr unsigned defaulted = 1;
inline constexpr unsigned omit_empty = 2;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

struct NeverSkip {
  template <class T>
  constexpr bool operator()(const T&) const { return false; }
};

template <class R, class W, class S>
struct CustomField {
  std::string_view key;
  R read;
  W write;
  S skip;
  unsigned flags;
};

template <class R, class W, class S = NeverSkip>
constexpr CustomField<R, W, S> custom_field(std::string_view key, R read, W write, S skip = {},
                                            unsigned flags = 0) {
  return {key, read, write, skip, flags};
}

template <class T, class... Fs>
struct RecordDesc {
  using type = T;
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert(sizeof...(Fs) <= 64, "a record holds at most 64 fields");
  return {name, std::tuple<Fs...>(fields...)};
}

// Marker base of unit variants (written as the bare variant name).
struct UnitVariant {
  friend constexpr bool operator==(const UnitVariant&, const UnitVariant&) = default;
};

template <class T, class V, std::size_t N>
struct EnumDesc {
  using type = T;
  std::string_view name;
  V T::*member;
  std::array<std::string_view, N> variants;
};

template <class T, class V, std::size_t N>
constexpr EnumDesc<T, V, N> tagged(std::string_view name, V T::*member,
                                   const std::string_view (&variants)[N]) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  EnumDesc<T, V, N> d{name, member, {}};
  for (std::size_t i = 0; i < N; ++i) d.variants[i] = variants[i];
  return d;
}

// ---------------------------------------------------------------------------
// Codec: how one C++ type is read and written.

template <class T, class Enable = void>
struct Codec;

template <class T>
bool read(Reader& r, T& out) { return Codec<T>::read(r, out); }
template <class T>
void write(Writer& w, const T& v) { Codec<T>::write(w, v); }

// Reads one whole text (one value, then only blanks) into a T.
template <class T>
Result<T> parse(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

// The same with a reader the caller has configured (message options).
template <class T>
Result<T> parse(Reader& r) {
  T value{};
  if (!read(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

template <class T>
void append(std::string& out, const T& v, Style style = Style::compact) {
  Writer w(out, style);
  write(w, v);
}

template <class T>
std::string to_json(const T& v, Style style = Style::compact) {
  std::string out;
  append(out, v, style);
  return out;
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool is_empty(const T& v) {
  if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T> &&
                                 sizeof(T) <= 8>> {
  static bool read(Reader& r, T& out) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>())) return false;
    out = static_cast<T>(v);
    return true;
  }
  static void write(Writer& w, T v) { w.unsigned_integer(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= 8>> {
  static bool read(Reader& r, T& out) {
    std::int64_t v = 0;
    if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       detail::integer_name<T>())) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  static void write(Writer& w, T v) { w.signed_integer(v); }
};

template <>
struct Codec<u128> {
  static bool read(Reader& r, u128& out) { return r.read_u128(out); }
  static void write(Writer& w, u128 v) { w.u128_integer(v); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static void write(Writer& w, double v) { w.floating(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Written only (see the header comment).
template <>
struct Codec<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.string(v); }
};

template <class T>
struct Codec<std::span<const T>> {
  static void write(Writer& w, std::span<const T> v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

struct Fixed8 {
  double value = 0;
};
template <>
struct Codec<Fixed8> {
  static void write(Writer& w, Fixed8 v) {
    char buf[330];  // the largest double has 309 digits before the point
    const auto res = std::to_chars(buf, buf + sizeof buf, v.value, std::chars_format::fixed, 8);
    w.raw_value(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }
};

struct RawJson {
  std::string_view text;
};
template <>
struct Codec<RawJson> {
  static void write(Writer& w, RawJson v) { w.raw_value(v.text); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(Reader& r, std::vector<T, A>& out) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    if (!r.enter_container()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      const Reader::Step s = r.next_element(first);
      if (s == Reader::Step::end) return true;
      if (s == Reader::Step::error) return false;
      out.emplace_back();
      if (!Codec<T>::read(r, out.back())) return false;
    }
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    if (!r.ok()) return false;
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {

template <class Map>
bool read_string_map(Reader& r, Map& out) {
  using V = typename Map::mapped_type;
  if (r.peek() != '{') return r.fail_invalid_type("a map");
  if (!r.enter_container()) return false;
  out.clear();
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step s = r.next_member(first, key);
    if (s == Reader::Step::end) return true;
    if (s == Reader::Step::error) return false;
    auto [it, inserted] = out.try_emplace(std::string(key));
    if (!inserted) it->second = V{};
    if (!Codec<V>::read(r, it->second)) return false;
  }
}

template <class Map>
void write_string_map(Writer& w, const Map& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    Codec<typename Map::mapped_type>::write(w, v);
  }
  w.end_object();
}

}  // namespace detail

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  static bool read(Reader& r, std::map<std::string, V, C, A>& out) { return detail::read_string_map(r, out); }
  static void write(Writer& w, const std::map<std::string, V, C, A>& m) { detail::write_string_map(w, m); }
};

template <class V, class H, class E, class A>
struct Codec<std::unordered_map<std::string, V, H, E, A>> {
  static bool read(Reader& r, std::unordered_map<std::string, V, H, E, A>& out) {
    return detail::read_string_map(r, out);
  }
  static void write(Writer& w, const std::unordered_map<std::string, V, H, E, A>& m) {
    detail::write_string_map(w, m);
  }
};

// ---------------------------------------------------------------------------
// Described records and enums.

template <class T>
concept Described = requires { describe(Tag<T>{}); };

template <class T>
  requires Described<T>
inline constexpr auto descriptor = describe(Tag<T>{});

namespace detail {

template <class D> struct is_enum_desc : std::false_type {};
template <class T, class V, std::size_t N> struct is_enum_desc<EnumDesc<T, V, N>> : std::true_type {};

template <class T, class M>
constexpr bool optional_member(const Field<T, M>&) { return is_optional<M>::value; }
template <class R, class W, class S>
constexpr bool optional_member(const CustomField<R, W, S>&) { return false; }

template <class D>
constexpr std::uint64_t required_in_object_mask(const D& d) {
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply([&](const auto&... f) {
    ((mask |= ((f.flags & defaulted) || optional_member(f)) ? 0 : (std::uint64_t{1} << i), ++i), ...);
  }, d.fields);
  return mask;
}

template <class D>
constexpr std::uint64_t required_in_array_mask(const D& d) {
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply([&](const auto&... f) {
    ((mask |= (f.flags & defaulted) ? 0 : (std::uint64_t{1} << i), ++i), ...);
  }, d.fields);
  return mask;
}

template <class D>
constexpr auto field_keys(const D& d) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    d.fields);
}

template <class T, class M>
bool read_field(Reader& r, T& out, const Field<T, M>& f) {
  return Codec<M>::read(r, out.*(f.member));
}
template <class T, class R, class W, class S>
bool read_field(Reader& r, T& out, const CustomField<R, W, S>& f) {
  return f.read(r, out);
}

template <class T, class M>
void write_field(Writer& w, const T& v, const Field<T, M>& f) {
  const M& m = v.*(f.member);
  if ((f.flags & omit_empty) && is_empty(m)) return;
  w.key(f.key);
  Codec<M>::write(w, m);
}
template <class T, class R, class W, class S>
void write_field(Writer& w, const T& v, const CustomField<R, W, S>& f) {
  if (f.skip(v)) return;
  w.key(f.key);
  f.write(w, v);
}

template <class T, class D, std::size_t... I>
bool read_member(Reader& r, T& out, const D& d, std::string_view key, std::uint64_t& seen,
                 std::index_sequence<I...>) {
  bool matched = false;
  bool ok = true;
  auto try_field = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    const auto& f = std::get<i>(d.fields);
    if (matched || key != f.key) return;
    matched = true;
    if (seen & (std::uint64_t{1} << i)) {
      ok = r.fail("duplicate field `" + std::string(f.key) + "`");
      return;
    }
    seen |= std::uint64_t{1} << i;
    ok = read_field(r, out, f);
  };
  (try_field(std::integral_constant<std::size_t, I>{}), ...);
  if (!matched) return r.skip_value();
  return ok;
}

template <class T, class D>
bool read_record_object(Reader& r, T& out, const D& d) {
  constexpr std::size_t n = std::tuple_size_v<decltype(d.fields)>;
  if (!r.enter_container()) return false;
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step s = r.next_member(first, key);
    if (s == Reader::Step::end) break;
    if (s == Reader::Step::error) return false;
    if (!read_member(r, out, d, key, seen, std::make_index_sequence<n>{})) return false;
  }
  const std::uint64_t required = required_in_object_mask(d);
  if (const std::uint64_t missing = required & ~seen; missing != 0) {
    const auto keys = field_keys(d);
    return r.fail("missing field `" + std::string(keys[static_cast<std::size_t>(__builtin_ctzll(missing))]) + "`");
  }
  return true;
}

template <class T, class D, std::size_t... I>
bool read_record_array(Reader& r, T& out, const D& d, const Expecting& what, std::index_sequence<I...>) {
  if (!r.enter_container()) return false;
  constexpr std::size_t n = sizeof...(I);
  const std::uint64_t required = required_in_array_mask(d);
  bool first = true;
  bool ok = true;
  bool ended = false;
  std::size_t count = 0;
  auto element = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    if (!ok || ended) return;
    const Reader::Step s = r.next_element(first);
    if (s == Reader::Step::error) {
      ok = false;
    } else if (s == Reader::Step::end) {
      ended = true;
      if ((required >> i) != 0) ok = r.fail("invalid length " + std::to_string(count) + ", expected " + what.with_length(n));
    } else {
      ok = read_field(r, out, std::get<i>(d.fields));
      ++count;
    }
  };
  (element(std::integral_constant<std::size_t, I>{}), ...);
  if (!ok) return false;
  if (ended) return true;
  return r.end_fixed_array();
}

}  // namespace detail

// Reads a described record; `what` names it in messages.
template <class T>
bool read_record(Reader& r, T& out, const Expecting& what) {
  constexpr auto& d = descriptor<T>;
  const int c = r.peek();
  if (c == '{') return detail::read_record_object(r, out, d);
  if (c == '[') {
    constexpr std::size_t n = std::tuple_size_v<decltype(d.fields)>;
    return detail::read_record_array(r, out, d, what, std::make_index_sequence<n>{});
  }
  return r.fail_invalid_type(what);
}

template <class T>
void write_record(Writer& w, const T& v) {
  constexpr auto& d = descriptor<T>;
  w.begin_object();
  std::apply([&](const auto&... f) { (detail::write_field(w, v, f), ...); }, d.fields);
  w.end_object();
}

namespace detail {

template <class Alt>
constexpr bool is_unit_variant = std::is_base_of_v<UnitVariant, Alt> || std::is_same_v<Alt, std::monostate>;

template <std::size_t N>
std::string unknown_variant_message(std::string_view found, const std::array<std::string_view, N>& names) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  if constexpr (N == 0) {
    out += "nothing";
  } else if constexpr (N == 1) {
    out += "`" + std::string(names[0]) + "`";
  } else if constexpr (N == 2) {
    out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

template <class D>
int variant_index(const D& d, std::string_view name) {
  for (std::size_t i = 0; i < d.variants.size(); ++i) {
    if (d.variants[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Reads the value of variant `index` (after its key and ':').
template <class T, class D, std::size_t... I>
bool read_variant_value(Reader& r, T& out, const D& d, std::size_t index, std::index_sequence<I...>) {
  auto& v = out.*(d.member);
  bool ok = true;
  auto one = [&](auto tag) {
    constexpr std::size_t i = decltype(tag)::value;
    if (i != index) return;
    using Alt = std::variant_alternative_t<i, std::remove_cvref_t<decltype(v)>>;
    auto& alt = v.template emplace<i>();
    if constexpr (is_unit_variant<Alt>) {
      (void)alt;
      ok = r.read_null("unit variant");
    } else {
      ok = read_record(r, alt, Expecting("struct variant ", d.name, d.variants[i]));
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return ok;
}

template <class T, class D, std::size_t... I>
bool set_unit_variant(T& out, const D& d, std::size_t index, std::index_sequence<I...>) {
  auto& v = out.*(d.member);
  bool unit = false;
  auto one = [&](auto tag) {
    constexpr std::size_t i = decltype(tag)::value;
    using Alt = std::variant_alternative_t<i, std::remove_cvref_t<decltype(v)>>;
    if constexpr (is_unit_variant<Alt>) {
      if (i == index) {
        v.template emplace<i>();
        unit = true;
      }
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return unit;
}

template <class T>
bool read_enum(Reader& r, T& out) {
  constexpr auto& d = descriptor<T>;
  constexpr std::size_t n = d.variants.size();
  const int c = r.peek();
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_view(name)) return false;
    const int index = variant_index(d, name);
    if (index < 0) return r.fail(unknown_variant_message(name, d.variants));
    if (set_unit_variant(out, d, static_cast<std::size_t>(index), std::make_index_sequence<n>{})) return true;
    return r.fail("invalid type: unit variant, expected struct variant");
  }
  if (c != '{') return r.fail_invalid_type(Expecting("enum ", {}, d.name));
  if (!r.enter_container()) return false;
  const int k = r.peek();
  if (k != '"') {
    if (k < 0) return r.fail("EOF while parsing an object");
    if (k == '}') return r.fail_after_next("expected value");
    return r.fail_after_next("key must be a string");
  }
  bool first = true;
  std::string_view name;
  if (r.next_member(first, name) != Reader::Step::item) return false;
  const int index = variant_index(d, name);
  if (index < 0) return r.fail(unknown_variant_message(name, d.variants));
  if (!read_variant_value(r, out, d, static_cast<std::size_t>(index), std::make_index_sequence<n>{})) return false;
  const int close = r.peek();
  if (close == '}') {
    std::string_view ignored;
    return r.next_member(first, ignored) == Reader::Step::end;
  }
  if (close < 0) return r.fail("EOF while parsing an object");
  return r.fail_after_next("expected `}`");
}

template <class T>
void write_enum(Writer& w, const T& v) {
  constexpr auto& d = descriptor<T>;
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        const std::string_view name = d.variants[(v.*(d.member)).index()];
        if constexpr (is_unit_variant<Alt>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          write_record(w, alt);
          w.end_object();
        }
      },
      v.*(d.member));
}

}  // namespace detail

template <class T>
  requires Described<T>
struct Codec<T, void> {
  static bool read(Reader& r, T& out) {
    constexpr auto& d = descriptor<T>;
    if constexpr (detail::is_enum_desc<std::remove_cvref_t<decltype(d)>>::value) {
      return detail::read_enum(r, out);
    } else {
      return read_record(r, out, Expecting("struct ", {}, d.name));
    }
  }
  static void write(Writer& w, const T& v) {
    constexpr auto& d = descriptor<T>;
    if constexpr (detail::is_enum_desc<std::remove_cvref_t<decltype(d)>>::value) {
      detail::write_enum(w, v);
    } else {
      write_record(w, v);
    }
  }
};

}  // namespace qeln::json
