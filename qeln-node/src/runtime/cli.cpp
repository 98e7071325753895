/*
 * Sorts out the argument list before a command is chosen. parse_cli_args lifts the config path out
 * and keeps the other entries in their order, so the command moves to entry 1 even when `--config`
 * stood before it. The two predicates look at entry 1 alone and find `--version` behind `--config`
 * only in the list that parse_cli_args returns.
 */
#include "runtime/cli.h"

namespace qeln {

Result<ParsedArgs> parse_cli_args(std::span<const std::string> args) {
  ParsedArgs parsed;
  if (args.empty()) return parsed;
  parsed.args.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--config") {
      parsed.args.push_back(args[i]);
      continue;
    }
    if (parsed.config_path) return std::unexpected(std::string("`--config` bir kez verilebilir."));
    if (i + 1 >= args.size()) return std::unexpected(std::string("Kullanim: --config <path>"));
    // The next entry is taken as the path whatever it looks like: `node --config --version` sets
    // the path to `--version`.
    parsed.config_path = args[i + 1];
    ++i;
  }
  return parsed;
}

std::string help_text() {
  return "QELN Node CLI\n"
         "  --config <path>                    Config dosyasi\n"
         "  --serve <rpc_addr> [chain_path]    RPC + P2P + bootstrap-sync (varsayilan davranis)\n"
         "  --rpc <addr> [chain_path]          Yalnizca RPC server\n"
         "  --listen <addr> [chain_path]       Yalnizca P2P listener\n"
         "  --connect-and-sync <peer> [chain]  Peer'e baglan ve sync et\n"
         "  --sync <peer> [chain]              Branch-aware sync\n"
         "  --mine-once <chain_path>           Tek blok mine et\n"
         "  --migrate-chain <chain_path>       Legacy chain migration\n"
         "  --version                          Version bilgisi\n";
}

bool is_version_request(std::span<const std::string> args) {
  return args.size() >= 2 && (args[1] == "--version" || args[1] == "-V");
}

bool is_help_request(std::span<const std::string> args) {
  return args.size() >= 2 && (args[1] == "-h" || args[1] == "--help");
}

}  // namespace qeln
