// libFuzzer target for the update manifest the node and the desktop fetch:
// arbitrary bytes as the document. A manifest that reads is judged against
// the running version, and the texts shown from it carry no control
// character; a failure is the JSON reader's positioned message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/update.h"

namespace {

using qeln::fuzz::require;

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = qeln::parse_update_manifest(text);
  if (!manifest) {
    require(manifest.error().find(" at line ") != std::string::npos);
    return 0;
  }
  const qeln::UpdateStatus status = qeln::evaluate_update_manifest(*manifest);
  require(status.current_version == qeln::kNodeVersion);
  for (const std::string* shown : {&status.latest_version, &status.download_url, &status.notes}) {
    require(!has_control_character(*shown));
  }
  const auto latest = qeln::parse_release_version(manifest->latest_version);
  const auto current = qeln::parse_release_version(qeln::kNodeVersion);
  require(current.has_value());
  require(status.update_available == (latest && *latest > *current));
  return 0;
}
