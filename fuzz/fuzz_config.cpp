// libFuzzer target for the node configuration: arbitrary bytes as the TOML
// file, read the way node start reads it. Whatever reads was mapped in full;
// whatever fails names the file and, past the read, the place in the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/config.h"

using qeln::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = (qeln::fuzz::scratch_dir() / "config.toml").string();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qeln::fuzz::put_file_bytes(path, text);
  auto config = qeln::load_node_config(path);
  if (!config) {
    const std::string& message = config.error();
    const bool read_failed = message.starts_with("config read failed (" + path + "): ");
    const bool parse_failed = message.starts_with("config parse failed (" + path + "): TOML parse error at line ");
    require(read_failed || parse_failed);
    return 0;
  }
  // The same text read from memory gives the same configuration.
  auto again = qeln::parse_node_config_toml(text);
  require(again && *again == *config);
  return 0;
}
