// libFuzzer target for the mempool file: arbitrary bytes as mempool.json,
// loaded as the node loads it (first-seen completion, expiry). A pool that
// loads is written and read back to the same pool; a failure is a read error
// or invalid data with the reader's positioned message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ledger/mempool.h"

using qeln::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fixed clock, so an input means the same on every run.
  constexpr std::uint64_t kNow = 1'700'000'000;
  static const auto path = qeln::fuzz::scratch_dir() / "mempool.json";
  static const auto copy = qeln::fuzz::scratch_dir() / "mempool-again.json";
  qeln::fuzz::put_file_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto pool = qeln::load_mempool(path, kNow);
  if (!pool) {
    const qeln::IoError& error = pool.error();
    if (error.kind == qeln::IoErrorKind::invalid_data && error.message.starts_with("Failed to deserialize mempool: ")) {
      require(error.message.find(" at line ") != std::string::npos);
    } else {
      require(error.kind == qeln::IoErrorKind::invalid_data && error.message == "stream did not contain valid UTF-8");
    }
    return 0;
  }
  require(pool->first_seen_unix.size() == pool->transactions.size());
  require(pool->index.sizes.size() == pool->transactions.size());
  require(qeln::save_mempool(*pool, copy, kNow).has_value());
  auto again = qeln::load_mempool(copy, kNow);
  require(again && *again == *pool);
  return 0;
}
