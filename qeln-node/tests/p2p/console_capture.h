#pragma once
// What a part of a test printed: the node's log lines go to standard output
// and error.

#include <gtest/gtest.h>

#include <string>

namespace qeln::p2p::testing {

struct Console {
  std::string out;
  std::string err;
};

// Runs `f`, capturing what it printed on standard output and error.
template <class F>
Console console_of(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  return Console{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

}  // namespace qeln::p2p::testing
