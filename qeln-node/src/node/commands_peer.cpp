// Peer commands: single requests (hello, connect, ping, header request,
// block fetch with import, pushing the tip block or a demo transaction), the
// branch-aware sync and its one-block catch-up, and the surveys of the
// known peers. Requests go one after another through the outbound
// transport; a request that cannot be sent or answered ends the program
// through the panic path. Whatever a peer sent is printed with control
// characters escaped. Files are changed under their locks (chain before
// mempool), never across a wait for the network.

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"
#include "ledger/mining.h"
#include "ledger/panic.h"
#include "ledger/text.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/verified_chain.h"
#include "node/commands.h"
#include "p2p/known_peers.h"
#include "p2p/locator.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "p2p/sync.h"

namespace qeln {
namespace {

using p2p::NetResult;

// The most headers --getheaders asks a peer for in its one request.
constexpr std::uint64_t kCommandMaxHeaders = 2048;
constexpr std::uint64_t kPingNonce = 42;

// Flushed line by line, so the user sees how far a command has come while it waits for a peer.
void print_out(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// Flushes stdout before writing, so an error lands after the progress lines that led to it when
// both streams share a terminal.
void print_err(const std::string& line) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

// The tip height of the chain file after a full load; 0 when it is missing
// or does not load (the error is not shown).
std::uint64_t local_height(const VerifiedChains& chains, const std::string& chain_path) {
  return load_local_height(chains, chain_path, 0);
}

// Helpers awaited below take their texts by reference: callers pass their
// own named values, which outlive the call (no temporaries in a co_await).
asio::awaitable<std::uint64_t> local_height_of(const VerifiedChains& chains, const std::string& chain_path) {
  // The job holds its own copies of both arguments, so nothing in it refers back to the caller's
  // variables while it runs.
  auto height = [chains, chain_path] { return local_height(chains, chain_path); };
  co_return co_await run_blocking(std::move(height));
}

// The locator of the chain file; empty when it is missing or does not load.
std::vector<std::string> local_locator(const std::string& chain_path) {
  auto chain = load_chain(chain_path);
  if (!chain) return {};
  return p2p::build_block_locator(*chain);
}

// How far an import got. The message gives the reason for every kind except imported, where it is
// empty.
struct ChainImport {
  // The callers weigh these differently. A missing chain file is passed over by --getblock, ends
  // --sync-next with code 0 and --bootstrap-and-sync with code 1; a failed save panics in all
  // three.
  enum class Kind { no_chain_file, load_failed, not_imported, imported, save_failed };
  Kind kind = Kind::no_chain_file;
  std::string message;
};

// Loads the chain file, offers it the reply's block and saves it, all under
// the chain file's lock; after a save, the block's transactions leave the
// mempool file when `mempool_path` is given.
ChainImport import_into_chain_file(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& reply, const std::string* mempool_path = nullptr) {
  using Kind = ChainImport::Kind;
  // Held until the function returns, so no other holder of the lock can change the file between
  // the load and the save. The mempool file is pruned while it is still held, which gives the
  // order chain before mempool.
  StateFileLock lock(chain_path);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined gives false and is
  // reported like a missing file.
  if (!std::filesystem::exists(chain_path, ec)) return {Kind::no_chain_file, std::strerror(ENOENT)};
  auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return {Kind::load_failed, loaded.error().message};
  // The loaded chain sits behind a handle, so the import works on a copy. A refused block then
  // leaves the loaded chain as it was read.
  Chain chain = **loaded;
  // Returning here skips the save, so a block that is not accepted leaves the file as it is.
  if (auto imported = p2p::import_downloaded_block(reply, chain); !imported) {
    return {Kind::not_imported, imported.error()};
  }
  if (auto saved = save_chain(chain, chain_path); !saved) return {Kind::save_failed, saved.error().message};
  if (mempool_path != nullptr) {
    // The import does not hand the block back, so the reply is decoded once more. This comes after
    // the save: pruning earlier could drop transactions from the mempool although their block
    // never reached the file.
    if (auto block = p2p::decode_block_response(reply)) prune_mempool_file_after_block(*block, *mempool_path);
  }
  return {Kind::imported, {}};
}

asio::awaitable<ChainImport> import_reply(const VerifiedChains& chains, std::string chain_path, std::string reply,
                                          std::optional<std::string> mempool_path) {
  // The parameters arrive by value and are moved on into the job, so the reply text, which may
  // hold a whole block, is not copied again on this path.
  auto import = [chains, chain_path = std::move(chain_path), reply = std::move(reply),
                 mempool_path = std::move(mempool_path)] {
    // Turns the optional into the pointer the import expects. It points at the job's own copy of
    // the path; null means that no mempool file is touched.
    return import_into_chain_file(chains, chain_path, reply, mempool_path ? &*mempool_path : nullptr);
  };
  co_return co_await run_blocking(std::move(import));
}

// Adds the peer to the known-peers file (a missing file starts empty, an
// unreadable one is set aside first) and says how that went.
asio::awaitable<void> remember_peer(const std::string& known_peers_path, const std::string& peer) {
  auto add = [path = known_peers_path, peer] {
    // The helper takes a list of addresses, so the single peer is wrapped in an array of one.
    const std::string entries[] = {peer};
    return p2p::add_known_peers_to_file(path, entries);
  };
  const IoResult<bool> added = co_await run_blocking(std::move(add));
  // A failed save is only reported. The caller goes on to contact the peer, since the list is not
  // needed for that.
  if (!added) {
    print_err("Known peer kaydedilemedi: " + added.error().message);
  } else {
    print_out("✓ Known peer kaydedildi: " + peer);
  }
}

// The command that starts this node again, for the hint lines.
std::string node_command(const CommandContext& ctx) {
  // Uses the name the program was started with, so the hint can be pasted back as it is; the fixed
  // name serves when there are no arguments.
  std::string command = ctx.args.empty() ? std::string("qeln-node") : ctx.args[0];
  // The option is added only when the configuration came from a file other than the default one.
  // In the two other cases a plain restart finds the same configuration by itself.
  if (ctx.config_source != kBuiltinConfigSource && ctx.config_source != kDefaultConfigFile) {
    command += " --config " + ctx.config_source;
  }
  return command;
}

std::string sync_hint(const CommandContext& ctx, std::string_view command, std::string_view peer,
                      std::string_view chain_path) {
  // With the default configuration, no program arguments, command --sync, peer P and chain file C,
  // the hint ends in "qeln-node --sync P C".
  return fmt::format("Sync için çalıştır: {} {} {} {}", node_command(ctx), command, peer, chain_path);
}

// Tells the peer our height but gives no listen address. The commands that only want to learn the
// peer's height use it.
asio::awaitable<NetResult<std::string>> hello_without_listen_addr(const std::string& peer, std::uint64_t height) {
  // The request takes its arguments by move, so they are made as named locals here, following the
  // rule for co_await given above.
  std::string to = peer;
  std::optional<std::string> none;
  co_return co_await p2p::request_hello(std::move(to), height, std::move(none));
}

// Marked noreturn because the callers read the reply straight after the check that leads here.
[[noreturn]] void request_failed(std::string_view what, const p2p::NetError& error) {
  panic(fmt::format("{}: {}", what, escape_for_display(error.message)));
}

}  // namespace

// --hello <peer> [my_listen_addr]
CommandResult run_hello(const CommandContext& ctx, std::span<const std::string> values) {
  // A missing or unloadable chain file gives height 0, so the hello is sent in that case too.
  auto height_of_chain = [chains = ctx.chains, chain_path = ctx.config.node.chain_path] {
    return local_height(chains, chain_path);
  };
  const std::uint64_t height = co_await run_blocking(std::move(height_of_chain));
  std::string peer = values[0];
  std::optional<std::string> listen_addr;
  // Stays empty without a second value, and the hello then carries no listen address.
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
  // Without a usable chain file the locator is empty; the request is sent all the same.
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
  // Parsed before any network traffic, so a height that is not a plain decimal number within 64
  // bits ends the program without contacting the peer.
  const auto height = parse_unsigned_decimal(values[1], UINT64_MAX);
  if (!height) panic(fmt::format("Geçersiz block yüksekliği: {}", escape_for_display(values[1])));
  std::string peer = values[0];
  auto reply = co_await p2p::request_block_at_height(std::move(peer), *height);
  if (!reply) request_failed("GetBlock mesajı gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));

  // Collects problems instead of stopping at the first one: the check, the decoding and the import
  // each run and report, and the exit code is settled at the end.
  bool failed = false;
  if (auto checked = p2p::parse_block_response(*reply); checked) {
    print_out("✓ Gelen block doğrulandı.");
  } else {
    print_err("✗ Gelen block doğrulanamadı: " + escape_for_display(checked.error()));
    failed = true;
  }
  // A separate step from the check above: this one yields the block itself, whose height, hash and
  // transaction count are then printed from the decoded data rather than from what the peer
  // stated.
  if (auto block = p2p::decode_block_response(*reply); block) {
    print_out(fmt::format("✓ Gelen block parse edildi: height={} hash={} tx_count={}", block->header.height,
                          block_hash_hex(block->header), block->transactions.size()));
  } else {
    print_err("✗ Gelen block parse edilemedi: " + escape_for_display(block.error()));
    failed = true;
  }

  // No mempool path is passed, so the mempool file stays as it is even when the block is imported.
  // The reply is copied because the job owns all it uses.
  auto import = [chains = ctx.chains, chain_path = ctx.config.node.chain_path, text = *reply] {
    return import_into_chain_file(chains, chain_path, text);
  };
  const ChainImport outcome = co_await run_blocking(std::move(import));
  switch (outcome.kind) {
    case ChainImport::Kind::no_chain_file: break;
    case ChainImport::Kind::load_failed:
      print_err("✗ Local chain yüklenemedi: " + outcome.message);
      failed = true;
      break;
    // A block that does not go onto the local chain counts as information, not as an error, and
    // leaves the exit code alone.
    case ChainImport::Kind::not_imported:
      print_out("ℹ Gelen block local chain'e eklenmedi: " + escape_for_display(outcome.message));
      break;
    case ChainImport::Kind::save_failed: panic("Imported chain kaydedilemedi: " + outcome.message);
    case ChainImport::Kind::imported: print_out("✓ Gelen block local chain içine import edildi."); break;
  }
  co_return failed ? 1 : 0;
}

// --connect <peer> <my_listen_addr>
CommandResult run_connect(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string& peer = values[0];
  const std::string& my_listen_addr = values[1];
  // Stored before the peer is contacted. A failed hello ends the program, and the address is kept
  // even then.
  co_await remember_peer(ctx.config.node.known_peers_path, peer);
  const std::uint64_t height = co_await local_height_of(ctx.chains, ctx.config.node.chain_path);
  print_out(fmt::format("Peer'e bağlanılıyor: {} | local_height={} | my_listen_addr={}", peer, height,
                        my_listen_addr));
  std::string to = peer;
  std::optional<std::string> listen_addr = my_listen_addr;
  auto reply = co_await p2p::request_hello(std::move(to), height, std::move(listen_addr));
  if (!reply) request_failed("Connect hello gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));
  // Only a reply that parses as a hello acknowledgement yields a height; any other answer from the
  // peer ends the command with code 1.
  const auto peer_height = p2p::parse_helloack_response(*reply);
  if (!peer_height) {
    print_err("✗ Peer height parse edilemedi: " + escape_for_display(peer_height.error()));
    co_return 1;
  }
  print_out(fmt::format("✓ Peer height öğrenildi: {}", *peer_height));
  // Compares heights only and fetches nothing. With local height 10, a peer at 12 gives the sync
  // hint, a peer at 8 gives the line saying we are ahead, and a peer at 10 needs no sync.
  if (*peer_height > height) {
    print_out(fmt::format("↗ Peer daha güncel. Sync gerekli: local_height={} peer_height={}", height, *peer_height));
    print_out(sync_hint(ctx, "--sync", peer, ctx.config.node.chain_path));
  } else if (*peer_height < height) {
    print_out(fmt::format("↘ Local node daha güncel: local_height={} peer_height={}", height, *peer_height));
  } else {
    print_out("= Peer ile aynı yükseklikteyiz. Sync gerekmiyor.");
  }
  co_return 0;
}

// A sync run whose peer's claims its blocks did not bear out costs the peer
// a penalty in the reputation file, as a failed request to the listener does.
asio::awaitable<Result<p2p::SyncResult>> sync_and_score(const CommandContext& ctx, std::string peer,
                                                        std::string chain_path) {
  // Must be taken before the peer string is moved into the sync call below; afterwards the string
  // no longer holds the address.
  const std::string key = p2p::outbound_peer_key(peer);
  std::string mempool_path = ctx.config.node.mempool_path;
  std::string orphans_path = ctx.config.node.orphans_path;
  p2p::SyncVerdict verdict =
      co_await p2p::sync_with_peer_judged(std::move(peer), std::move(chain_path), std::move(mempool_path),
                                          std::move(orphans_path), p2p::SyncOptions{.chains = &ctx.chains});
  // Looked at separately from the outcome, which goes back to the caller whether or not there was
  // a penalty.
  if (verdict.penalty) {
    auto penalize = [path = ctx.config.node.peer_reputation_path, key, reason = std::move(*verdict.penalty)] {
      p2p::penalize_peer_in_file(path, key, reason);
    };
    // The file work runs as a blocking job and is awaited, so the penalty step is over before the
    // command reports its result and exits.
    co_await run_blocking(std::move(penalize));
  }
  // The outcome is a member of a local, which a return does not move by itself, hence the explicit
  // move.
  co_return std::move(verdict.outcome);
}

// --sync <peer> [chain]
CommandResult run_sync(const CommandContext& ctx, std::span<const std::string> values) {
  std::string peer = values[0];
  // An explicit chain path replaces only the chain file: sync_and_score still takes the mempool,
  // orphan and reputation files from the configuration.
  std::string chain_path = optional_value(values, 1, ctx.config.node.chain_path);
  auto synced = co_await sync_and_score(ctx, std::move(peer), std::move(chain_path));
  if (!synced) {
    print_err("Sync HATA: " + escape_for_display(synced.error()));
    co_return 1;
  }
  print_out("Branch-aware sync sonucu | " + p2p::format_sync_fields(*synced));
  co_return 0;
}

// --connect-and-sync <peer> [chain]
CommandResult run_connect_and_sync(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string& peer = values[0];
  const std::string chain_path = optional_value(values, 1, ctx.config.node.chain_path);
  co_await remember_peer(ctx.config.node.known_peers_path, peer);
  // Measured on the chain file that will be synced, which need not be the configured one.
  const std::uint64_t height = co_await local_height_of(ctx.chains, chain_path);
  print_out(fmt::format("Connect-and-sync başladı | peer={} local_height={} chain_path={}", peer, height, chain_path));
  auto reply = co_await hello_without_listen_addr(peer, height);
  if (!reply) request_failed("Connect-and-sync hello gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));
  const auto peer_height = p2p::parse_helloack_response(*reply);
  if (!peer_height) {
    print_err("Peer height parse edilemedi: " + escape_for_display(peer_height.error()));
    co_return 1;
  }
  print_out(fmt::format("Sync kontrol | local_height={} peer_height={}", height, *peer_height));
  // Equal heights count as up to date: at 12 and 12 nothing is requested, while 12 against 13
  // starts the sync.
  if (height >= *peer_height) {
    print_out("✓ Sync gerek yok. Local node güncel veya peer daha geride.");
    co_return 0;
  }
  // Copies, because the sync takes its arguments by move while peer refers to the command's values
  // and chain_path is const.
  std::string to = peer;
  std::string chain = chain_path;
  auto synced = co_await sync_and_score(ctx, std::move(to), std::move(chain));
  if (!synced) {
    print_err("Connect-and-sync HATA: " + escape_for_display(synced.error()));
    co_return 1;
  }
  print_out("Connect-and-sync tamamlandı | " + p2p::format_sync_fields(*synced));
  co_return 0;
}

// --sync-next <peer> [chain]
CommandResult run_sync_next(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string& peer = values[0];
  const std::string chain_path = optional_value(values, 1, ctx.config.node.chain_path);
  const std::uint64_t height = co_await local_height_of(ctx.chains, chain_path);
  auto hello = co_await hello_without_listen_addr(peer, height);
  if (!hello) request_failed("Peer height öğrenilemedi", hello.error());
  const auto peer_height = p2p::parse_helloack_response(*hello);
  if (!peer_height) panic("Peer height parse edilemedi: " + escape_for_display(peer_height.error()));
  print_out(fmt::format("Local height={} | Peer height={}", height, *peer_height));
  // Past this check the peer reports at least one block more than we have, so asking for height +
  // 1 stays within what it claims.
  if (height >= *peer_height) {
    print_out("✓ Sync gerek yok. Local node güncel veya peer daha geride.");
    co_return 0;
  }
  print_out(fmt::format("Local height={} | Peer'den istenecek next block={}", height, height + 1));
  std::string to = peer;
  // Asks for one block per run. With local height 7 and a peer at 9 this fetches block 8; the
  // command has to be run again for block 9.
  auto reply = co_await p2p::request_block_at_height(std::move(to), height + 1);
  if (!reply) request_failed("Sync-next GetBlock mesajı gönderilemedi", reply.error());
  print_out(p2p::describe_peer_response(*reply));
  // Checked before the import is tried, so a reply that fails here does not get as far as the
  // chain file.
  if (auto checked = p2p::parse_block_response(*reply); !checked) {
    print_err("✗ Sync-next block doğrulanamadı: " + escape_for_display(checked.error()));
    co_return 1;
  }
  print_out("✓ Sync-next block doğrulandı.");
  std::string chain = chain_path;
  std::string text = *reply;
  // Given to the import so that transactions confirmed by the new block leave the mempool file.
  std::optional<std::string> mempool_path = ctx.config.node.mempool_path;
  const ChainImport outcome =
      co_await import_reply(ctx.chains, std::move(chain), std::move(text), std::move(mempool_path));
  switch (outcome.kind) {
    // A missing chain file was counted as height 0 above, so block 1 has been fetched by now.
    // There is no chain to add it to, and the command ends without a change.
    case ChainImport::Kind::no_chain_file: co_return 0;
    case ChainImport::Kind::load_failed:
      print_err(fmt::format("✗ Local chain yüklenemedi ({}): {}", chain_path, outcome.message));
      co_return 1;
    // Not treated as a failure: the reason is printed and the exit code is 0, unlike a chain file
    // that does not load.
    case ChainImport::Kind::not_imported:
      print_out("ℹ Sync-next block local chain'e eklenmedi: " + escape_for_display(outcome.message));
      co_return 0;
    case ChainImport::Kind::save_failed: panic("Sync-next chain kaydedilemedi: " + outcome.message);
    case ChainImport::Kind::imported: break;
  }
  print_out("✓ Sync-next block local chain içine import edildi: " + chain_path);
  co_return 0;
}

// --send-latest-block <peer> [chain]
CommandResult run_send_latest_block(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string chain_path = optional_value(values, 1, ctx.config.node.chain_path);
  auto load = [chains = ctx.chains, chain_path] { return load_verified_chain(chains, chain_path); };
  const IoResult<ChainHandle> chain = co_await run_blocking(std::move(load));
  if (!chain) panic("Send-latest-block için chain yüklenemedi: " + chain.error().message);
  // A reference into the loaded chain, valid because the handle in chain is held until the command
  // returns.
  const Block& tip = (*chain)->blocks.back();
  p2p::BlockMessage block{p2p::network_magic(), tip.header.height, block_hash_hex(tip.header),
                          tip.transactions.size(), std::string()};
  // Writes the block straight into the message's data. It has to happen before the message is
  // built, since the block part is moved away there.
  serialize_block_compact(tip, *block.data);
  std::string peer = values[0];
  p2p::P2PMessage message{std::move(block)};
  auto reply = co_await p2p::send_request(std::move(peer), std::move(message));
  if (!reply) request_failed("Latest block gönderilemedi", reply.error());
  print_out("Peer cevabı: " + escape_for_display(*reply));
  co_return 0;
}

// --send-demo-tx <peer> [chain]
CommandResult run_send_demo_tx(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string chain_path = optional_value(values, 1, ctx.config.node.chain_path);
  auto load = [chains = ctx.chains, chain_path] { return load_verified_chain(chains, chain_path); };
  const IoResult<ChainHandle> chain = co_await run_blocking(std::move(load));
  if (!chain) panic("Demo tx için chain dosyası yüklenemedi: " + chain.error().message);
  // A single unspent output has to cover the whole payment; several smaller ones are not combined.
  const auto utxo = find_utxo_by_address((*chain)->utxos, TEST_MINER_ADDRESS);
  if (!utxo) panic("Demo tx için uygun miner UTXO bulunamadı");
  constexpr std::uint64_t kDemoAmount = 1000;
  constexpr std::uint64_t kDemoSpend = 1100;  // the amount and a fee of 100
  // Also protects the change calculation below: with a smaller value the unsigned subtraction
  // would wrap around.
  if (utxo->output.value < kDemoSpend) panic("Demo tx için UTXO bakiyesi yetersiz");
  Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  tx.inputs.push_back(TxInput{utxo->outpoint.txid, utxo->outpoint.vout, "demo_signature", ""});
  tx.outputs.push_back(TxOutput{kDemoAmount, "qeln1demo_receiver"});
  // The change goes back to the miner. An output of 1500 pays 1000 to the receiver and 400 back,
  // leaving 100 as the fee. At exactly 1100 there is no change, and no output of value 0 is added.
  if (utxo->output.value != kDemoSpend) {
    tx.outputs.push_back(TxOutput{utxo->output.value - kDemoSpend, std::string(TEST_MINER_ADDRESS)});
  }
  std::string data;
  // The transaction has to be complete by now: this text and the id computed below must both
  // describe the same inputs and outputs.
  serialize_transaction_compact(tx, data);
  std::string peer = values[0];
  p2p::P2PMessage message{p2p::TxMessage{p2p::network_magic(), compute_txid_hex(tx), std::move(data)}};
  auto reply = co_await p2p::send_request(std::move(peer), std::move(message));
  if (!reply) request_failed("Demo transaction gönderilemedi", reply.error());
  print_out("Peer cevabı: " + escape_for_display(*reply));
  co_return 0;
}

// ---- surveys of the known peers

namespace {

// The best candidate so far. An empty peer means that none has beaten the starting height, which
// the surveys set to the local one.
struct BestPeer {
  std::optional<std::string> peer;
  std::uint64_t height = 0;
};

// loaded is true only for a list with at least one address. An unreadable list and an empty one
// both give false, after a line that says which it was.
struct KnownPeersForSurvey {
  bool loaded = false;
  std::vector<std::string> peers;
};

asio::awaitable<KnownPeersForSurvey> known_peers_for_survey(const std::string& path) {
  auto load = [path] { return p2p::load_known_peers(path); };
  auto peers = co_await run_blocking(std::move(load));
  if (!peers) {
    print_out("Known peers bulunamadı.");
    // The reason is already printed at this point, so the callers just end with code 0.
    co_return KnownPeersForSurvey{};
  }
  if (peers->empty()) {
    print_out("Known peers boş.");
    co_return KnownPeersForSurvey{};
  }
  co_return KnownPeersForSurvey{true, std::move(*peers)};
}

}  // namespace

// --bootstrap [chain]
CommandResult run_bootstrap(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string chain_path = optional_value(values, 0, ctx.config.node.chain_path);
  const std::uint64_t height = co_await local_height_of(ctx.chains, chain_path);
  KnownPeersForSurvey known = co_await known_peers_for_survey(ctx.config.node.known_peers_path);
  if (!known.loaded) co_return 0;
  print_out(fmt::format("Bootstrap başladı | local_height={} peer_count={}", height, known.peers.size()));
  // Starts at the local height, so only a peer that is strictly ahead can be chosen. With local
  // height 10 and peers at 10, 12 and 12, the first peer at 12 wins.
  BestPeer best{std::nullopt, height};
  for (const std::string& peer : known.peers) {
    const std::string shown = escape_for_display(peer);
    print_out("Peer kontrol ediliyor: " + shown);
    auto reply = co_await hello_without_listen_addr(peer, height);
    // An unreachable peer costs only its own turn here; the single-peer commands end the program
    // in the same situation.
    if (!reply) {
      print_out(fmt::format("✗ Peer ulaşılamadı | peer={} err={}", shown, escape_for_display(reply.error().message)));
      continue;
    }
    const auto peer_height = p2p::parse_helloack_response(*reply);
    if (!peer_height) {
      print_out(fmt::format("✗ Peer height parse edilemedi | peer={} err={}", shown,
                            escape_for_display(peer_height.error())));
      continue;
    }
    print_out(fmt::format("✓ Peer cevap verdi | peer={} height={}", shown, *peer_height));
    // The strict comparison also settles ties: among equal heights the peer listed first is kept.
    if (*peer_height > best.height) best = BestPeer{peer, *peer_height};
  }
  if (!best.peer) {
    print_out("✓ Daha güncel peer bulunamadı. Local node güncel görünüyor.");
    co_return 0;
  }
  print_out(fmt::format("↗ En iyi peer bulundu: {} | peer_height={} local_height={}", escape_for_display(*best.peer),
                        best.height, height));
  // This command changes no chain; it leaves the sync to the command it prints. The address comes
  // from the known-peers file and is escaped before it is shown.
  print_out(sync_hint(ctx, "--connect-and-sync", escape_for_display(*best.peer), chain_path));
  co_return 0;
}

// --bootstrap-and-sync [chain]
CommandResult run_bootstrap_and_sync(const CommandContext& ctx, std::span<const std::string> values) {
  const std::string chain_path = optional_value(values, 0, ctx.config.node.chain_path);
  const std::uint64_t height = co_await local_height_of(ctx.chains, chain_path);
  KnownPeersForSurvey known = co_await known_peers_for_survey(ctx.config.node.known_peers_path);
  if (!known.loaded) co_return 0;
  print_out(fmt::format("Bootstrap-and-sync başladı | local_height={} peer_count={}", height, known.peers.size()));
  // Holds the target of the download loop below as well: the height recorded here is not asked for
  // again once the survey is over.
  BestPeer best{std::nullopt, height};
  std::uint64_t reachable = 0;
  std::uint64_t unreachable = 0;
  for (const std::string& peer : known.peers) {
    const std::string shown = escape_for_display(peer);
    print_out("Peer kontrol ediliyor: " + shown);
    auto reply = co_await hello_without_listen_addr(peer, height);
    if (!reply) {
      ++unreachable;
      print_out(fmt::format("✗ Peer ulaşılamadı | peer={} err={}", shown, escape_for_display(reply.error().message)));
      continue;
    }
    const auto peer_height = p2p::parse_helloack_response(*reply);
    if (!peer_height) {
      // A peer that answers without a readable height is counted as unreachable, so the two
      // counters add up to the number of peers surveyed.
      ++unreachable;
      print_out("✗ Peer height parse edilemedi | err=" + escape_for_display(peer_height.error()));
      continue;
    }
    ++reachable;
    print_out(fmt::format("✓ Peer cevap verdi | peer={} height={}", shown, *peer_height));
    if (*peer_height > best.height) best = BestPeer{peer, *peer_height};
  }
  print_out(fmt::format("Peer health özeti | reachable={} unreachable={}", reachable, unreachable));
  if (!best.peer) {
    print_out("✓ Daha güncel peer bulunamadı. Sync gerek yok.");
    co_return 0;
  }
  print_out(fmt::format("↗ En iyi peer seçildi: {} | peer_height={} local_height={}", escape_for_display(*best.peer),
                        best.height, height));
  // Fetches the missing blocks one at a time, in rising order. With local height 10 and a best
  // peer at 12 it asks for 11, then 12, and the third pass finds height 12 and ends.
  for (;;) {
    // Read from the file on each pass instead of being counted up, so blocks that another process
    // has stored meanwhile are not requested again.
    const std::uint64_t h = co_await local_height_of(ctx.chains, chain_path);
    if (h >= best.height) {
      print_out(fmt::format("✓ Bootstrap-and-sync tamamlandı | final_height={}", h));
      co_return 0;
    }
    print_out(fmt::format("Eksik block isteniyor: {}", h + 1));
    std::string to = *best.peer;
    auto reply = co_await p2p::request_block_at_height(std::move(to), h + 1);
    // Ends the program partway, but blocks imported on earlier passes stay, as each import saves
    // the file before the next request.
    if (!reply) request_failed("Bootstrap-and-sync GetBlock mesajı gönderilemedi", reply.error());
    print_out(p2p::describe_peer_response(*reply));
    // The reply comes from the peer just as it was sent, so it is checked on each pass before the
    // import sees it.
    if (auto checked = p2p::parse_block_response(*reply); !checked) {
      print_err("✗ Block doğrulanamadı: " + escape_for_display(checked.error()));
      co_return 1;
    }
    print_out(fmt::format("✓ Block doğrulandı: {}", h + 1));
    std::string chain = chain_path;
    std::string text = *reply;
    std::optional<std::string> mempool_path = ctx.config.node.mempool_path;
    const ChainImport outcome =
        co_await import_reply(ctx.chains, std::move(chain), std::move(text), std::move(mempool_path));
    switch (outcome.kind) {
      // Has to end the loop: without a chain file the height would read as 0 each time, and block
      // 1 would be requested over and over.
      case ChainImport::Kind::no_chain_file:
      case ChainImport::Kind::load_failed:
        print_err(fmt::format("✗ Local chain yüklenemedi ({}): {}", chain_path, outcome.message));
        co_return 1;
      // Also ends the command, since the height would not have risen and the next pass would ask
      // for the same block.
      case ChainImport::Kind::not_imported:
        print_err("✗ Block import edilemedi: " + escape_for_display(outcome.message));
        co_return 1;
      case ChainImport::Kind::save_failed: panic("Bootstrap-and-sync chain kaydedilemedi: " + outcome.message);
      // The only outcome that leads to another pass; the file now holds the new block, and the
      // height read at the top of the loop reflects it.
      case ChainImport::Kind::imported: break;
    }
    print_out(fmt::format("✓ Block import edildi: {}", h + 1));
  }
}

}  // namespace qeln
