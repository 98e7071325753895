#pragma once
// A state file's pretty JSON text written in pieces (files.h): the members of
// one object (or the elements of one array) in the order given, each either
// copied from the file's last version, where this process wrote it, or
// written anew. The bytes are those the one JSON writer gives for the whole
// text; only the unchanged members' text is not built again.

#include <cstddef>
#include <cstdint>
#include <string>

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
    return add_text();
  }
  // Closes the container ("{}" or "[]" when it holds nothing).
  void close();
  std::size_t count() const { return count_; }

 private:
  TextSpan add_text();
  FilePieces& out_;
  std::size_t depth_;
  char close_;
  std::size_t count_ = 0;
  bool last_copied_ = false;
  std::uint64_t last_source_end_ = 0;  // of the last member copied
  std::string scratch_;
};

// The separator before a member at `depth` that follows another: ",\n" and
// the indentation.
std::size_t separator_length(std::size_t depth);

}  // namespace qeln::json
