/*
 * Builds, searches and converts a JSON tree held in one variant. The member functions change or
 * inspect a node in place, while the codec turns reader input into such a tree and a tree back
 * into writer calls. Both codec functions recurse: a container handles its own brackets and
 * separators and hands its children to the same function. While reading, a container is gathered
 * in a local and moved into the result only once its loop ends without an error.
 */
#include "ledger/json_value.h"

#include "ledger/panic.h"

namespace qeln::json {

Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object{};
  auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) panic("json::Value: member access on a value that is not an object");
  auto it = object->find(key);
  // Inserts a null for a missing key, so merely reading through this operator can add a member;
  // find looks without changing the object. std::map keeps its nodes in place, so the returned
  // reference survives later insertions.
  if (it == object->end()) it = object->emplace(std::string(key), Value()).first;
  return it->second;
}

const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

void Value::push_back(Value v) {
  if (is_null()) data_ = Array{};
  auto* array = std::get_if<Array>(&data_);
  if (array == nullptr) panic("json::Value: push_back on a value that is not an array");
  array->push_back(std::move(v));
}

bool Codec<Value>::read(Reader& r, Value& out) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      out = Value();
      return r.read_null();
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!r.enter_container()) return false;
      Value::Array items;
      bool first = true;
      for (;;) {
        const Reader::Step s = r.next_element(first);
        if (s == Reader::Step::error) return false;
        if (s == Reader::Step::end) break;
        items.emplace_back();
        // The element is filled in place. The nested read gathers into its own list, so this one
        // cannot grow and move the slot meanwhile.
        if (!read(r, items.back())) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!r.enter_container()) return false;
      Value::Object members;
      bool first = true;
      std::string_view key;
      for (;;) {
        const Reader::Step s = r.next_member(first, key);
        if (s == Reader::Step::error) return false;
        if (s == Reader::Step::end) break;
        Value& slot = members[std::string(key)];
        // A repeated key finds its old slot, which is reset first: {"a":[1],"a":2} ends with a =
        // 2.
        slot = Value();
        if (!read(r, slot)) return false;
      }
      out = Value(std::move(members));
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::unsigned_int: out = Value(n.u); break;
      case Number::Kind::signed_int: out = Value(n.i); break;
      case Number::Kind::floating: out = Value(n.d); break;
    }
    return true;
  }
  // EOF, or a byte that starts no value.
  return r.skip_value();
}

void Codec<Value>::write(Writer& w, const Value& v) {
  // Kind lists its values in the order of the variant's alternatives, because kind() casts the
  // index. That match makes each dereference of get_if below valid; reordering one list alone
  // would give null pointers here.
  switch (v.kind()) {
    case Value::Kind::null: w.null(); return;
    case Value::Kind::boolean: w.boolean(*v.get_if<bool>()); return;
    case Value::Kind::unsigned_int: w.unsigned_integer(*v.get_if<std::uint64_t>()); return;
    case Value::Kind::signed_int: w.signed_integer(*v.get_if<std::int64_t>()); return;
    case Value::Kind::floating: w.floating(*v.get_if<double>()); return;
    case Value::Kind::string: w.string(*v.get_if<std::string>()); return;
    case Value::Kind::array:
      w.begin_array();
      for (const Value& item : *v.get_if<Value::Array>()) write(w, item);
      w.end_array();
      return;
    case Value::Kind::object:
      w.begin_object();
      for (const auto& [key, item] : *v.get_if<Value::Object>()) {
        w.key(key);
        write(w, item);
      }
      w.end_object();
      return;
  }
}

}  // namespace qeln::json
