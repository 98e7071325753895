// The Tor tests' main: run under the name `tor`, the program is the
// stand-in Tor of fake_tor.h; otherwise it runs the tests.

#include <gtest/gtest.h>

#include "tor/fake_tor.h"

int main(int argc, char** argv) {
  int code = 0;
  if (qeln::desktop::test::run_as_fake_tor(argc, argv, code)) return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
