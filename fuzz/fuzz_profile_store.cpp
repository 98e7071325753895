// libFuzzer target for the profile file: arbitrary bytes as profile.json,
// loaded as every profile operation loads it. A store that loads is written
// and read back to the same records; a failure is a read error or the
// reader's positioned message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "profile/store.h"

using qeln::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = qeln::fuzz::scratch_dir() / "profile.json";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qeln::fuzz::put_file_bytes(path, text);
  auto store = qeln::load_profile_store(path);
  if (!store) {
    const std::string& message = store.error();
    require(message == "stream did not contain valid UTF-8" ||
            (message.starts_with("profile store parse failed: ") && message.find(" at line ") != std::string::npos));
    return 0;
  }
  const std::string written = qeln::serialize_profile_store(*store);
  auto again = qeln::parse_profile_store(written);
  require(again && again->profiles == store->profiles);
  require(qeln::serialize_profile_store(*again) == written);
  // The look-up every operation makes finds the first record of a name.
  for (const qeln::ProfileRecord& record : store->profiles) {
    auto name = qeln::validate_username(record.username);
    if (!name || *name != record.username) continue;
    const qeln::ProfileRecord* found = qeln::find_profile_by_username(store->profiles, *name);
    require(found != nullptr && found <= &record);
  }
  return 0;
}
