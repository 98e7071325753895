#pragma once
// Reading handler replies back in route tests.

#include <stdexcept>
#include <string>
#include <string_view>

#include "ledger/json.h"

namespace qeln::testing {

// The reply as a generic value; throws when it is not JSON.
inline json::Value parsed(const std::string& reply) {
  auto v = json::parse<json::Value>(reply);
  if (!v) throw std::runtime_error("not JSON: " + reply);
  return *v;
}

// A member that must be there; throws otherwise.
inline const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) throw std::runtime_error("no member " + std::string(key));
  return *m;
}
inline std::uint64_t number(const json::Value& v, std::string_view key) {
  return *member(v, key).get_if<std::uint64_t>();
}
inline std::string text(const json::Value& v, std::string_view key) { return *member(v, key).get_if<std::string>(); }

}  // namespace qeln::testing
