#pragma once
// The command line: the --config option, the help text, and the choice of a
// command by exact name and least number of entries.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"

namespace qeln {

struct ParsedArgs {
  std::vector<std::string> args;  // without "--config <path>"; entry 0 kept
  std::optional<std::string> config_path;
};

// Takes "--config <path>" out of the list, wherever it stands after entry 0.
// Errors: "`--config` bir kez verilebilir." (given twice) and
// "Kullanim: --config <path>" (no value after it).
Result<ParsedArgs> parse_cli_args(std::span<const std::string> args);

// The ten lines of the help text, each ending in a line feed.
std::string help_text();

// True when entry 1 is "--version" or "-V".
bool is_version_request(std::span<const std::string> args);

// True when entry 1 is "-h" or "--help".
bool is_help_request(std::span<const std::string> args);

// One command of the table: its name and the least number of list entries
// (program path and command included) it needs.
template <class Handler>
struct CommandSpec {
  std::string_view name;
  std::size_t least_count;
  Handler handler;
};

// The command that entry 1 names exactly (byte for byte) when the list is
// long enough for it; nullptr otherwise (unknown name, too few values).
template <class Handler>
const CommandSpec<Handler>* select_command(std::span<const CommandSpec<Handler>> table,
                                           std::span<const std::string> args) {
  if (args.size() < 2) return nullptr;
  for (const auto& spec : table) {
    if (spec.name == args[1]) return args.size() >= spec.least_count ? &spec : nullptr;
  }
  return nullptr;
}

}  // namespace qeln
