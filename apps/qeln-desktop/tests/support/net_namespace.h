#pragma once
// For test programs whose tests run inside a user and network namespace the
// program makes itself, in its main before any thread starts: no packet
// leaves it. Where the machine cannot make one, every test is skipped with
// the reason.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/core.h>

namespace qeln::desktop::test {

// Empty: the namespace is there and holds what the tests need.
inline std::string g_namespace_skip_reason;

inline int run_shell(const std::string& command) { return std::system(command.c_str()); }

inline bool write_proc(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Enters a fresh user and network namespace with loopback up; the reason
// when the machine does not allow it.
inline std::string enter_user_and_network_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return fmt::format("cannot make a user and network namespace here: {}", std::strerror(errno));
  }
  if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
      !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
    return "cannot map the user into the new namespace";
  }
  if (run_shell("ip link set lo up >/dev/null 2>&1") != 0) return "the ip tool is missing or cannot bring loopback up";
  return {};
}

// For main, after InitGoogleTest: enters the namespace, then asks `also`
// what else the tests need (the reason they cannot run, or empty). Listing
// the tests needs no namespace.
template <class Check>
void enter_namespace_for_tests(Check also) {
  if (GTEST_FLAG_GET(list_tests)) return;
  g_namespace_skip_reason = enter_user_and_network_namespace();
  if (g_namespace_skip_reason.empty()) g_namespace_skip_reason = also();
}

}  // namespace qeln::desktop::test

#define SKIP_WITHOUT_NAMESPACE()                                    \
  if (!::qeln::desktop::test::g_namespace_skip_reason.empty()) \
  GTEST_SKIP() << ::qeln::desktop::test::g_namespace_skip_reason
