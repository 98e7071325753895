#pragma once
// The node program's asynchronous main: the start-up sequence every command
// shares (arguments, configuration, version answer, data directory, start-up
// log lines, update gate and watcher, process-wide settings), then dispatch.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/commands.h"
#include "runtime/cli.h"

namespace qeln {

inline constexpr std::string_view kBuildProfile = "release";

using CommandHandler = CommandResult (*)(const CommandContext&, std::span<const std::string>);

// Every command with its least entry count (program path and command included).
std::span<const CommandSpec<CommandHandler>> command_table();

// The C-level entry: node_main with node_async_main.
int node_c_main(int argc, char** argv);

// Returns the exit code: 0 done, 1 failed (configuration file, data
// directory, a command's failure), 2 usage error (bad --config use, unknown
// command, too few values: the help text goes to standard error), 75 the
// update gate refused the start. A non-UTF-8 argument is a panic. "--help"
// is answered before the configuration is read, "--version" right after it:
// neither makes a folder, writes a log or checks for an update.
asio::awaitable<int> node_async_main(std::vector<std::string> raw_args);

// The version block on standard output.
void print_version_info(const NodeConfig& config, std::string_view source);

// The "startup diagnostics" and "runtime config" lines in node.log.
void log_node_startup(const NodeConfig& config, std::string_view source, std::span<const std::string> args);

// A command of the table, or node start when args holds only the program path.
asio::awaitable<int> dispatch_command(const CommandContext& ctx);

}  // namespace qeln
