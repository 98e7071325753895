#include "ledger/json_pieces.h"

namespace qeln::json {
namespace {

void append_indent(FilePieces& out, std::size_t depth) {
  out.text().push_back('\n');
  out.text().append(2 * depth, ' ');
}

}  // namespace

std::size_t separator_length(std::size_t depth) { return 2 + 2 * depth; }

PrettyListPieces::PrettyListPieces(FilePieces& out, std::size_t depth, char open)
    : out_(out), depth_(depth), close_(open == '{' ? '}' : ']') {
  out_.text().push_back(open);
}

TextSpan PrettyListPieces::copy(TextSpan old) {
  const std::size_t separator = separator_length(depth_);
  if (count_ > 0 && last_copied_ && last_source_end_ + separator == old.offset) {
    out_.copy(last_source_end_, separator + old.length);
  } else {
    if (count_ > 0) out_.text().push_back(',');
    append_indent(out_, depth_);
    out_.copy(old.offset, old.length);
  }
  ++count_;
  last_copied_ = true;
  last_source_end_ = old.end();
  return TextSpan{out_.size() - old.length, old.length};
}

TextSpan PrettyListPieces::add_built(std::string_view text) {
  // The writer wrote the separator of a member after others; the first
  // member has only the line break and indentation.
  const std::size_t skip = count_ == 0 ? 1 : 0;
  out_.append(text.substr(skip));
  const std::uint64_t length = text.size() - separator_length(depth_);
  ++count_;
  last_copied_ = false;
  return TextSpan{out_.size() - length, length};
}

TextSpan PrettyListPieces::add_made(std::uint64_t length, std::function<std::string()> make) {
  if (count_ > 0) out_.text().push_back(',');
  append_indent(out_, depth_);
  out_.make(length, std::move(make));
  ++count_;
  last_copied_ = false;
  return TextSpan{out_.size() - length, length};
}

PrettyListPieces::PrettyListPieces(FilePieces& out, std::size_t depth, char open, std::size_t count,
                                   std::uint64_t last_end)
    : out_(out),
      depth_(depth),
      close_(open == '{' ? '}' : ']'),
      count_(count),
      last_copied_(count > 0),
      last_source_end_(last_end) {}

void PrettyListPieces::close() {
  if (count_ > 0) append_indent(out_, depth_ - 1);
  out_.text().push_back(close_);
}

}  // namespace qeln::json
