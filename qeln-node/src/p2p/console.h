#pragma once
// Console lines of the peer-to-peer tasks. Many tasks print at once: each
// line is written with one call, so lines never interleave, and standard
// output is flushed before anything goes to standard error so the two
// streams keep their order on a shared terminal.

#include <string_view>

namespace qeln::p2p {

// The line and a line feed on standard output, flushed.
void print_out_line(std::string_view line);

// The line and a line feed on standard error, flushed.
void print_err_line(std::string_view line);

}  // namespace qeln::p2p
