#pragma once
// The resident-memory peak of this process, as the kernel keeps it
// (VmHWM of /proc/self/status), and its reset before the part measured.

#include <fstream>
#include <string>
#include <string_view>

namespace qeln::bench {

// Starts a new peak from the current resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak in kB since the last reset (or the start); 0 when unreadable.
inline long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  constexpr std::string_view kField = "VmHWM:";
  while (std::getline(in, line)) {
    if (line.starts_with(kField)) return std::stol(line.substr(kField.size()));
  }
  return 0;
}

}  // namespace qeln::bench
