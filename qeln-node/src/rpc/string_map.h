#pragma once
// Hash maps keyed by text that look up by string_view without a copy.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qeln {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace qeln
