#pragma once
// Reading the top level of a JSON object without a tree: each member's key
// and the raw text of its value, so a caller can read one member with the
// JSON reader's own type messages, or copy a number's digits exactly.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qeln::desktop {

struct TopLevelJson {
  enum class Shape { object, other, invalid };
  Shape shape = Shape::invalid;
  // Object members in text order; a repeated key keeps only its last value.
  std::vector<std::pair<std::string, std::string_view>> members;

  // The raw value text of `key`, or nullptr.
  const std::string_view* find(std::string_view key) const;
};

// Splits `text` (one complete JSON value) into its top-level members; the
// views point into `text`.
TopLevelJson read_top_level(std::string_view text);

}  // namespace qeln::desktop
