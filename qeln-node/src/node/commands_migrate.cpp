// The chain-file migration command.

#include <fmt/core.h>

#include <cstdio>

#include "node/commands.h"
#include "node/migrate.h"

namespace qeln {
namespace {

// Turns the migration's result into an exit code: 0 on success, 1 with the reason on stderr.
int migrate_chain(const std::string& chain_path) {
  // Adds no newline, so each progress text has to bring its own; the flush shows it while the
  // migration is still running.
  const ProgressSink print = [](std::string_view line) {
    fmt::print("{}", line);
    std::fflush(stdout);
  };
  const Status migrated = migrate_chain_file(chain_path, print);
  if (!migrated) {
    fmt::print(stderr, "Chain migration HATA: {}\n", migrated.error());
    return 1;
  }
  fmt::print("✓ Chain migration basarili.\n");
  return 0;
}

}  // namespace

CommandResult run_migrate_chain(const CommandContext&, std::span<const std::string> values) {
  auto job = [chain = values[0]] { return migrate_chain(chain); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace qeln
