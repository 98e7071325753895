#include "p2p/console.h"

#include <fmt/core.h>

#include <cstdio>

namespace qeln::p2p {

void print_out_line(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

void print_err_line(std::string_view line) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

}  // namespace qeln::p2p
