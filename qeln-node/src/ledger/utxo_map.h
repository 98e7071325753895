#pragma once
// The map under a UTXO set: outpoint key -> entry, found by key in constant
// time and walked in the order the entries were first inserted (an erase
// keeps the order of the others; a value assigned to a key already there
// keeps its place). So a set read from a file walks in the file's order, a
// block appended adds its outputs at the end, and a set written, read back
// and written again gives the same text: the chain file's unchanged
// entries stay one run of bytes from one write to the next.
//
// Entries never move: pointers and references to them stay valid until
// their own erase, as in a node-based map.

#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qeln {

template <class Value>
class InsertionOrderedMap {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<const std::string, Value>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;
  using size_type = std::size_t;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(const InsertionOrderedMap& other) : items_(other.items_) { reindex(); }
  InsertionOrderedMap& operator=(const InsertionOrderedMap& other) {
    if (this != &other) *this = InsertionOrderedMap(other);
    return *this;
  }
  // Moving keeps the nodes, so the index's views into their keys stay good.
  InsertionOrderedMap(InsertionOrderedMap&&) noexcept = default;
  InsertionOrderedMap& operator=(InsertionOrderedMap&&) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.cbegin(); }
  const_iterator cend() const { return items_.cend(); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(std::string_view key) {
    const auto it = index_.find(key);
    return it == index_.end() ? items_.end() : it->second;
  }
  const_iterator find(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? items_.end() : const_iterator(it->second);
  }
  bool contains(std::string_view key) const { return index_.contains(key); }
  size_type count(std::string_view key) const { return index_.count(key); }

  Value& at(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("InsertionOrderedMap::at");
    return it->second->second;
  }
  const Value& at(std::string_view key) const {
    const auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("InsertionOrderedMap::at");
    return it->second->second;
  }
  Value& operator[](std::string key) { return try_emplace(std::move(key)).first->second; }

  // At the end when the key is new; else nothing changes.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
    if (const auto it = index_.find(key); it != index_.end()) return {it->second, false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    const iterator placed = std::prev(items_.end());
    try {
      index_.emplace(std::string_view(placed->first), placed);
    } catch (...) {
      items_.pop_back();  // no entry the index does not know
      throw;
    }
    return {placed, true};
  }
  std::pair<iterator, bool> emplace(std::string key, Value value) { return try_emplace(std::move(key), std::move(value)); }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
  std::pair<iterator, bool> insert(value_type&& entry) {
    return try_emplace(std::string(entry.first), std::move(entry.second));
  }
  // A key already there keeps its place and takes the value.
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value) {
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return {it->second, false};
    }
    return try_emplace(std::move(key), std::move(value));
  }

  size_type erase(std::string_view key) { return take(key) ? 1 : 0; }
  iterator erase(const_iterator at) {
    index_.erase(std::string_view(at->first));
    return items_.erase(at);
  }
  // Removes the entry of `key` and returns its value, or nothing.
  std::optional<Value> take(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const iterator item = it->second;
    index_.erase(it);
    std::optional<Value> value(std::move(item->second));
    items_.erase(item);
    return value;
  }

  // take() that also says which entry followed the one taken in the order
  // (none when it was the last): the place to put it back with
  // insert_before. The key stays valid until that entry's own erase.
  struct Taken {
    Value value;
    const std::string* next = nullptr;
  };
  std::optional<Taken> take_noting_next(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const iterator item = it->second;
    const iterator after = std::next(item);
    index_.erase(it);
    std::optional<Taken> taken(Taken{std::move(item->second), after == items_.end() ? nullptr : &after->first});
    items_.erase(item);
    return taken;
  }
  // A new key just before the entry of `next` (at the end when there is
  // none, or `next` is null); a key already there takes the value in place.
  void insert_before(std::string key, Value value, const std::string_view* next) {
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    iterator at = items_.end();
    if (next != nullptr) {
      if (const auto found = index_.find(*next); found != index_.end()) at = found->second;
    }
    const iterator placed = items_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                                           std::forward_as_tuple(std::move(value)));
    try {
      index_.emplace(std::string_view(placed->first), placed);
    } catch (...) {
      items_.erase(placed);
      throw;
    }
  }

  void clear() {
    index_.clear();
    items_.clear();
  }
  void reserve(size_type count) { index_.reserve(count); }

  // The same keys with equal values, in whatever order.
  friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items_) {
      const auto it = b.find(key);
      if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
  }

 private:
  void reindex() {
    index_.clear();
    index_.reserve(items_.size());
    for (iterator it = items_.begin(); it != items_.end(); ++it) index_.emplace(std::string_view(it->first), it);
  }

  std::list<value_type> items_;
  std::unordered_map<std::string_view, iterator> index_;  // views into the nodes' keys
};

}  // namespace qeln
