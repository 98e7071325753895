/*
 * Slices a JSON object into raw member texts by reader offsets, without building any values.
 */
#include "state/json_members.h"

#include "ledger/json_reader.h"

namespace qeln::desktop {

const std::string_view* TopLevelJson::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

TopLevelJson read_top_level(std::string_view text) {
  TopLevelJson out;
  json::Reader r(text);
  if (r.peek() != '{') {
    // A well-formed array, string or number counts as other; further text after it makes the whole
    // input invalid.
    out.shape = r.skip_value() && r.finish() ? TopLevelJson::Shape::other : TopLevelJson::Shape::invalid;
    return out;
  }
  if (!r.enter_container()) return out;
  bool first = true;
  std::string_view key_view;
  for (;;) {
    const json::Reader::Step step = r.next_member(first, key_view);
    // A fresh result drops the members gathered so far and has the shape invalid, so a caller gets
    // no partial object.
    if (step == json::Reader::Step::error) return {};
    if (step == json::Reader::Step::end) break;
    std::string key(key_view);
    r.peek();
    const std::size_t begin = r.offset();
    if (!r.skip_value()) return {};
    const std::string_view value = text.substr(begin, r.offset() - begin);
    bool replaced = false;
    // A repeated key overwrites in place: {"a":1,"b":2,"a":3} yields a with 3, then b with 2.
    for (auto& member : out.members) {
      if (member.first == key) {
        member.second = value;
        replaced = true;
      }
    }
    if (!replaced) out.members.emplace_back(std::move(key), value);
  }
  if (!r.finish()) return {};
  out.shape = TopLevelJson::Shape::object;
  return out;
}

}  // namespace qeln::desktop
