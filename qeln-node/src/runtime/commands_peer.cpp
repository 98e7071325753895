// Single-request peer commands: a hello, a ping, a header request and a
// block fetch with import. Each sends one request through the outbound
// transport and prints what came back; a request that cannot be sent or
// answered ends the program through the panic path. Whatever a peer sent is
// printed with control characters escaped.

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "ledger/panic.h"
#include "p2p/locator.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "runtime/commands.h"
#include "runtime/text.h"

namespace qeln {
namespace {

constexpr std::uint64_t kCommandMaxHeaders = 2048;
constexpr std::uint64_t kPingNonce = 42;

void print_out(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

void print_err(const std::string& line) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

// The tip height of the chain file after a full load; 0 when it is missing
// or does not load (the error is not shown).
std::uint64_t local_height(const std::string& chain_path) {
  auto chain = load_chain(chain_path);
  if (!chain || chain->blocks.empty()) return 0;
  return chain->blocks.size() - 1;
}

// The locator of the chain file; empty when it is missing or does not load.
std::vector<std::string> local_locator(const std::string& chain_path) {
  auto chain = load_chain(chain_path);
  if (!chain) return {};
  return p2p::build_block_locator(*chain);
}

struct ChainImport {
  enum class Kind { no_chain_file, load_failed, not_imported, imported, save_failed };
  Kind kind = Kind::no_chain_file;
  std::string message;
};

// Loads the chain file, offers it the reply's block and saves it, all under
// the chain file's lock.
ChainImport import_into_chain_file(const std::string& chain_path, const std::string& reply) {
  using Kind = ChainImport::Kind;
  StateFileLock lock(chain_path);
  std::error_code ec;
  if (!std::filesystem::exists(chain_path, ec)) return {Kind::no_chain_file, {}};
  auto chain = load_chain(chain_path);
  if (!chain) return {Kind::load_failed, chain.error().message};
  if (auto imported = p2p::import_downloaded_block(reply, *chain); !imported) {
    return {Kind::not_imported, imported.error()};
  }
  if (auto saved = save_chain(*chain, chain_path); !saved) return {Kind::save_failed, saved.error().message};
  return {Kind::imported, {}};
}

[[noreturn]] void request_failed(const char* what, const p2p::NetError& error) {
  panic(fmt::format("{}: {}", what, escape_for_display(error.message)));
}

}  // namespace

// --hello <peer> [my_listen_addr]
CommandResult run_hello(const CommandContext& ctx, std::span<const std::string> values) {
  auto height_of_chain = [chain_path = ctx.config.node.chain_path] { return local_height(chain_path); };
  const std::uint64_t height = co_await run_blocking(std::move(height_of_chain));
  std::string peer = values[0];
  std::optional<std::string> listen_addr;
  if (values.size() > 1) listen_addr = values[1];
  auto reply = co_await p2p::request_hello(std::move(peer), height, std::move(listen_addr));
  if (!reply) request_failed("Hello mesajı gönderilemedi", reply.error());
  print_out("Peer cevabı: " + escape_for_display(*reply));
  co_return 0;
}

// --ping <peer>
CommandResult run_ping(const CommandContext&, std::span<const std::string> values) {
  std::string peer = values[0];
  auto reply = co_await p2p::request_ping(std::move(peer), kPingNonce);
  if (!reply) request_failed("Ping gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));
  co_return 0;
}

// --getheaders <peer>
CommandResult run_getheaders(const CommandContext& ctx, std::span<const std::string> values) {
  auto locator_of_chain = [chain_path = ctx.config.node.chain_path] { return local_locator(chain_path); };
  std::vector<std::string> locator = co_await run_blocking(std::move(locator_of_chain));
  std::string peer = values[0];
  auto reply = co_await p2p::request_headers(std::move(peer), std::move(locator), kCommandMaxHeaders);
  if (!reply) request_failed("GetHeaders mesajı gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));
  co_return 0;
}

// --getblock <peer> <height>
CommandResult run_getblock(const CommandContext& ctx, std::span<const std::string> values) {
  const auto height = parse_unsigned_decimal(values[1], UINT64_MAX);
  if (!height) panic(fmt::format("Geçersiz block yüksekliği: {}", escape_for_display(values[1])));
  std::string peer = values[0];
  auto reply = co_await p2p::request_block_at_height(std::move(peer), *height);
  if (!reply) request_failed("GetBlock mesajı gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));

  bool failed = false;
  if (auto checked = p2p::parse_block_response(*reply); checked) {
    print_out("✓ Gelen block doğrulandı.");
  } else {
    print_err("✗ Gelen block doğrulanamadı: " + escape_for_display(checked.error()));
    failed = true;
  }
  if (auto block = p2p::decode_block_response(*reply); block) {
    print_out(fmt::format("✓ Gelen block parse edildi: height={} hash={} tx_count={}", block->header.height,
                          block_hash_hex(block->header), block->transactions.size()));
  } else {
    print_err("✗ Gelen block parse edilemedi: " + escape_for_display(block.error()));
    failed = true;
  }

  auto import = [chain_path = ctx.config.node.chain_path, text = *reply] {
    return import_into_chain_file(chain_path, text);
  };
  const ChainImport outcome = co_await run_blocking(std::move(import));
  switch (outcome.kind) {
    case ChainImport::Kind::no_chain_file: break;
    case ChainImport::Kind::load_failed:
      print_err("✗ Local chain yüklenemedi: " + outcome.message);
      failed = true;
      break;
    case ChainImport::Kind::not_imported:
      print_out("ℹ Gelen block local chain'e eklenmedi: " + escape_for_display(outcome.message));
      break;
    case ChainImport::Kind::save_failed: panic("Imported chain kaydedilemedi: " + outcome.message);
    case ChainImport::Kind::imported: print_out("✓ Gelen block local chain içine import edildi."); break;
  }
  co_return failed ? 1 : 0;
}

}  // namespace qeln
