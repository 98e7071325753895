#pragma once
// A state file's pretty JSON text written in pieces (files.h): the members of
// one object (or the elements of one array) in the order given, each either
// copied from the file's last version, where this process wrote it, or
// written anew. The bytes are those the one JSON writer gives for the whole
// text; only the unchanged members' text is not built again.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/files.h"
#include "ledger/json_writer.h"

namespace qeln::json {

// Where a member's text lies in a file: from the first byte of its key (or
// of the element) to the last byte of its value.
struct TextSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return offset + length; }
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// The separator before a member at `depth` that follows another: ",\n" and
// the indentation.
std::size_t separator_length(std::size_t depth);

class PrettyListPieces {
 public:
  // Opens the container (`open` is '{' or '['), whose members sit at
  // `depth` (the container itself at depth - 1).
  PrettyListPieces(FilePieces& out, std::size_t depth, char open);
  // Goes on with a container that a copied prefix of the source opened,
  // holding its first `count` members, the last of them ending at
  // `last_end` in the source.
  PrettyListPieces(FilePieces& out, std::size_t depth, char open, std::size_t count, std::uint64_t last_end);

  // A member whose text is `old` in the source file: copied, and with the
  // separator before it when the member before was copied from right
  // before it (one range for a run of unchanged members).
  TextSpan copy(TextSpan old);
  // A member written anew: `write(w)` writes it (key and value, or the
  // element) with a writer at the member's place.
  template <class Write>
  TextSpan build(Write&& write) {
    scratch_.clear();
    Writer w(scratch_, Style::pretty, depth_);
    write(w);
    return add_built(scratch_);
  }
  // A member written anew elsewhere: `text` is what a Writer made with this
  // list's depth as its `open` (Writer(out, Style::pretty, depth)) wrote for
  // it, separator included, as build() has it written.
  TextSpan add_built(std::string_view text);
  // The same for a large member, whose text is not held: written here once
  // for its length, then again by the pieces' write (FilePieces::make).
  // `write` and all it reads must stay, unchanged, until that write.
  template <class Write>
  TextSpan build_later(Write write) {
    scratch_.clear();
    {
      Writer w(scratch_, Style::pretty, depth_);
      write(w);
    }
    const std::size_t separator = separator_length(depth_);
    const std::uint64_t length = scratch_.size() - separator;
    std::string().swap(scratch_);
    return add_made(length, [write = std::move(write), depth = depth_, separator] {
      std::string text;
      {
        Writer w(text, Style::pretty, depth);
        write(w);
      }
      text.erase(0, separator);
      return text;
    });
  }
  // Closes the container ("{}" or "[]" when it holds nothing).
  void close();
  std::size_t count() const { return count_; }

 private:
  TextSpan add_made(std::uint64_t length, std::function<std::string()> make);
  FilePieces& out_;
  std::size_t depth_;
  char close_;
  std::size_t count_ = 0;
  bool last_copied_ = false;
  std::uint64_t last_source_end_ = 0;  // of the last member copied
  std::string scratch_;
};

// The members of a map as the last text written of it held them, in that
// text's order, each with what the writer kept of it (`Entry`), found again
// while the map is walked in its order now. Between two writes of a hash map
// that only grew and shrank (no rehash), the members left keep their order:
// the one expected next is found at once or a few places on (members gone
// since). Any other is looked up by its key, in an index built the first
// time one is needed.
template <class Entry>
class KeptMembers {
 public:
  void add(std::string_view key, Entry entry) {
    members_.push_back(Member{keys_.size(), key.size(), std::move(entry)});
    keys_.append(key);
  }
  void reserve(std::size_t members, std::size_t key_bytes) {
    members_.reserve(members);
    keys_.reserve(key_bytes);
  }
  std::size_t size() const { return members_.size(); }
  std::size_t key_bytes() const { return keys_.size(); }
  // The member of `key`, or none, when the members were added in an order
  // the keys asked for follow too: `before(key, entry)` tells whether a
  // member comes before the one asked for. Walks on from the last one
  // found, never back, and looks nothing up.
  template <class Before>
  const Entry* find_in_order(std::string_view key, const Before& before) {
    while (next_ < members_.size() && before(key_of(members_[next_]), members_[next_].entry)) ++next_;
    if (next_ == members_.size() || key_of(members_[next_]) != key) return nullptr;
    return &members_[next_++].entry;
  }

  // Empty, its room kept.
  void clear() {
    members_.clear();
    keys_.clear();
    next_ = 0;
    index_.reset();
  }

  // The member of `key`, or none. Walks on from the last one found.
  const Entry* find(std::string_view key) {
    const std::size_t window = std::min(next_ + kLookAhead, members_.size());
    for (std::size_t i = next_; i < window; ++i) {
      if (key_of(members_[i]) == key) {
        next_ = i + 1;
        return &members_[i].entry;
      }
    }
    if (!index_) {
      index_.emplace();
      index_->reserve(members_.size());
      for (const Member& m : members_) index_->emplace(key_of(m), &m.entry);
    }
    const auto it = index_->find(key);
    return it == index_->end() ? nullptr : it->second;
  }

 private:
  struct Member {
    std::size_t key_at = 0;
    std::size_t key_length = 0;
    Entry entry;
  };
  std::string_view key_of(const Member& m) const { return std::string_view(keys_).substr(m.key_at, m.key_length); }

  static constexpr std::size_t kLookAhead = 8;
  std::vector<Member> members_;
  std::string keys_;
  std::size_t next_ = 0;
  std::optional<std::unordered_map<std::string_view, const Entry*>> index_;
};

}  // namespace qeln::json
