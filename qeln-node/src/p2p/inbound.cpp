#include "p2p/inbound.h"

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/clock.h"
#include "ledger/files.h"
#include "ledger/fork_choice.h"
#include "ledger/heap.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/text.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/console.h"
#include "p2p/deadline.h"
#include "p2p/frame.h"
#include "p2p/inbound_tx.h"
#include "p2p/known_peers.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/settings.h"
#include "p2p/socket_calls.h"
#include "runtime/async.h"
#include "runtime/stop.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What serving one request decided: the reply, the sender's score change,
// and lines that belong after the score change.
struct Handled {
  using Score = TxServed::Score;
  P2PMessage reply;
  Score score = Score::none;
  std::string reason;  // of a penalty
  std::vector<std::string> lines_after;
};

HelloAckMessage ack_at(std::uint64_t height) { return HelloAckMessage{network_magic(), 1, height, std::nullopt}; }

// The reply to every request without one of its own.
HelloAckMessage default_ack(const InboundPeer& ctx) {
  return ack_at(load_local_height(ctx.chains, ctx.chain_path, ctx.start_height));
}

Handled rewarded(P2PMessage reply) { return Handled{std::move(reply), Handled::Score::reward, {}, {}}; }
Handled penalized(P2PMessage reply, std::string reason) {
  return Handled{std::move(reply), Handled::Score::penalty, std::move(reason), {}};
}
Handled unscored(P2PMessage reply) { return Handled{std::move(reply), Handled::Score::none, {}, {}}; }

// Our own chain file failing to load is our problem, not the sender's: it
// is reported here and costs the peer nothing.
void report_own_chain_failure(std::string_view what, const IoError& error) {
  print_err_line(fmt::format("{}: {}", what, error.message));
}

Handled serve_hello(const InboundPeer& ctx, const HelloMessage& hello) {
  print_peer_line(ConsoleStream::out, ctx.peer, "hello received",
                  fmt::format("hello received | peer={} version={} peer_height={}", ctx.peer, hello.version,
                              hello.height));
  if (hello.listen_addr) {
    const std::string& announced = *hello.listen_addr;
    if (!is_storable_announced_address(announced)) {
      print_peer_line(ConsoleStream::err, ctx.peer, "announced listen_addr not stored",
                      fmt::format("announced listen_addr not stored | peer={} listen_addr={}", ctx.peer,
                                  escape_for_display(announced)));
    } else {
      const P2PPolicy policy = p2p_policy();
      const std::uint64_t per_hour =
          ctx.loopback ? policy.loopback_announcements_per_source_per_hour : policy.announcements_per_source_per_hour;
      AnnouncementQuota quota = ctx.announcements;
      auto added = add_announced_peer(ctx.known_peers_path, announced,
                                      [&] { return quota.take(ctx.peer, per_hour, unix_now()); });
      if (!added) {
        print_err_line("known peers save failed: " + added.error().message);
      } else if (*added == Announced::over_quota) {
        print_peer_line(ConsoleStream::err, ctx.peer, "announced listen_addr not stored",
                        fmt::format("announced listen_addr not stored | peer={} listen_addr={} reason=more than {} "
                                    "new peers from this address in an hour",
                                    ctx.peer, escape_for_display(announced), per_hour));
      }
    }
  }
  return rewarded(P2PMessage{default_ack(ctx)});
}

Handled serve_get_headers(const InboundPeer& ctx, const GetHeadersMessage& request) {
  auto chain = load_verified_chain(ctx.chains, ctx.chain_path);
  if (!chain) {
    report_own_chain_failure("getheaders chain load failed", chain.error());
    return unscored(P2PMessage{ack_at(ctx.start_height)});
  }
  const std::shared_ptr<const HeaderTable> table = header_table_of(ctx.chains, *chain);
  return rewarded(P2PMessage{headers_reply(**chain, *table, request)});
}

Handled serve_get_block(const GetBlockMessage& request, const IoResult<ChainHandle>& chain) {
  const std::uint64_t h = request.height;
  BlockMessage reply{network_magic(), h, {}, 0, std::nullopt};
  if (!chain) {
    reply.hash = fmt::format("chain_load_failed_{}", h);
  } else if (h >= (*chain)->blocks.size()) {
    // A loaded chain holds each block at the position of its height.
    reply.hash = fmt::format("block_not_found_{}", h);
  } else {
    const Block& block = (*chain)->blocks[h];
    std::string hash = block_hash_hex(block.header);
    if (request.expected_hash && *request.expected_hash != hash) {
      reply.hash = fmt::format("block_hash_mismatch_height_{}", h);
    } else {
      reply.hash = std::move(hash);
      reply.tx_count = block.transactions.size();
      reply.data.emplace();
      serialize_block_compact(block, *reply.data);
    }
  }
  return rewarded(P2PMessage{std::move(reply)});
}

struct BlockImport {
  ForkChoiceOutcome outcome;
  std::optional<std::string> save_error;  // set: the first chain save failed
  std::uint64_t new_height = 0;
};

// Under the chain and mempool files' locks: fork choice on the cache's
// verified chain, which is taken for the change (changed in place, or a
// copy when readers hold it) only when the block wins; on adoption the
// chain file, the orphans that now connect and the mempool file (confirmed
// transactions out, displaced ones back in).
BlockImport import_block(const InboundPeer& ctx, ChainFileUpdate& update, Block block) {
  BlockImport result;
  const Chain& weighed = update.current();
  const std::shared_ptr<const HeaderTable> begun = update.header_table_as_begun();
  const HeaderTable& table = begun ? *begun : update.header_table();
  const bool on_tip = block.header.height == weighed.blocks.size() &&
                      table.holds(block.header.prev_hash, weighed.blocks.size() - 1);
  SharedMempool mempool = ctx.mempool;
  const IoStatus stored = mempool.update_from_file(ctx.mempool_path, [&](Mempool& pool) {
    if (on_tip) {
      result.outcome = accept_block(update.chain(), std::move(block), &ctx.chains.replays());
    } else {
      std::vector<Block> branch;
      branch.push_back(std::move(block));
      result.outcome = resolve_fork_taking(
          weighed, std::move(branch), &pool, {}, [&]() -> Chain& { return update.chain(); }, &ctx.chains.replays());
    }
    if (!result.outcome.adopted()) return false;
    Chain& chain = update.chain();
    if (auto saved = update.save(); !saved) {
      result.save_error = saved.error().message;
      return false;
    }
    // Blocks from here on are new to the chain.
    std::size_t first_new = result.outcome.fork_height + 1;
    if (auto imported = import_connectable_orphans(chain, ctx.orphans_path, &first_new, &update.header_table());
        imported && *imported > 0) {
      if (auto saved = update.save(); !saved) {
        print_err_line("chain save failed after orphan import: " + saved.error().message);
      }
    }
    for (std::size_t i = first_new; i < chain.blocks.size(); ++i) {
      for (const Transaction& tx : chain.blocks[i].transactions) remove_mempool_tx(pool, compute_txid_hex(tx));
    }
    return true;
  });
  if (!stored && result.outcome.adopted() && !result.save_error) {
    print_err_line("mempool save failed: " + stored.error().message);
  }
  result.new_height = update.current().blocks.size() - 1;
  return result;
}

// What a pushed block may do to the chain, judged from its header on the
// chain as it is: no change begun, no block of the chain hashed, nothing
// replayed.
struct Weighed {
  enum class Kind {
    known,       // the chain holds it already
    orphan,      // its parent is not in the chain: it may connect later
    misplaced,   // its parent is in the chain, but not at the height below it
    invalid,     // its header breaks the rules on its parent (`message`)
    cannot_win,  // a fork no heavier than the chain, on a header that connects
    may_adopt,   // on the tip, or a fork heavier than the chain
  };
  Kind kind = Kind::orphan;
  std::string message;
};

Weighed weigh_push(const Chain& chain, const HeaderTable& table, const BlockHeader& header) {
  using Kind = Weighed::Kind;
  const std::uint64_t height = header.height;
  // A verified chain holds each block at the position of its height, and
  // fork choice looks for a block's parent only at the height below.
  if (height < chain.blocks.size() && chain.blocks[height].header == header) return {Kind::known, {}};
  if (height == 0 || height > chain.blocks.size() || !table.holds(header.prev_hash, height - 1)) {
    // The parent somewhere else in the chain (a block lying about its
    // height): fork choice refuses it, and it can never connect.
    const bool parent_known = height <= chain.blocks.size() && table.position_of(header.prev_hash).has_value();
    return {parent_known ? Kind::misplaced : Kind::orphan, {}};
  }
  const std::uint64_t parent = height - 1;
  const BlockConnectionContext on_parent{parent,
                                         header.prev_hash,
                                         chain.blocks[parent].header.timestamp,
                                         std::span<const Block>(chain.blocks).first(height),
                                         0,
                                         false,
                                         std::nullopt};
  if (auto connects = check_header_connects(on_parent, header); !connects) return {Kind::invalid, connects.error()};
  return {could_adopt_alone(chain, table, header) ? Kind::may_adopt : Kind::cannot_win, {}};
}

// Parks a block that may connect later, or may yet be part of a heavier
// branch. One far above our tip belongs to a chain to sync, not to park: it
// is refused without blame (an honest peer far ahead pushes its new tips).
Handled park(const InboundPeer& ctx, const P2PMessage& ack, const Block& block, std::uint64_t tip_height) {
  if (auto near = check_orphan_height(block, tip_height); !near) {
    print_peer_line(ConsoleStream::err, ctx.peer, "block not parked",
                    fmt::format("block not parked | peer={} reason={}", ctx.peer, near.error()));
    return unscored(ack);
  }
  if (auto parked = park_orphan_block(ctx.orphans_path, block, tip_height); !parked) {
    print_err_line("orphan store save failed: " + parked.error());
  }
  return unscored(ack);
}

// The answer to a pushed block that fork choice cannot take, given without
// a replay: known blocks change nothing, orphans and forks that cannot win
// wait in the orphan store, and blocks that can never connect are refused.
Handled not_taken(const InboundPeer& ctx, const P2PMessage& ack, const Block& block, const Weighed& weighed,
                  std::uint64_t tip_height) {
  switch (weighed.kind) {
    case Weighed::Kind::known: return unscored(ack);
    case Weighed::Kind::misplaced: return penalized(ack, fmt::format("block rejected: {}", kNoValidForkCandidate));
    case Weighed::Kind::invalid: return penalized(ack, "block rejected: " + weighed.message);
    case Weighed::Kind::orphan:
    case Weighed::Kind::cannot_win:
    case Weighed::Kind::may_adopt: break;
  }
  return park(ctx, ack, block, tip_height);
}

Handled serve_block(const InboundPeer& ctx, const BlockMessage& request) {
  // One load for the reply height (the height before the block) and the
  // look at the block.
  auto cached = load_verified_chain(ctx.chains, ctx.chain_path);
  const P2PMessage ack{
      ack_at(cached && !(*cached)->blocks.empty() ? (*cached)->blocks.size() - 1 : ctx.start_height)};
  if (!request.data) return penalized(ack, "block has no data");
  auto block = parse_block_json(*request.data);
  if (!block) return penalized(ack, "block deserialize failed: " + block.error());
  if (auto structure = check_block_structure(*block); !structure) {
    return penalized(ack, "block is_valid failed: " + structure.error());
  }
  const BlockHeader& header = block->header;
  // Before any work on the chain: the work a block claims is real only when
  // its hash meets its difficulty.
  if (auto pow = check_own_pow(header); !pow) return penalized(ack, "block rejected: " + pow.error());
  const std::string hash = block_hash_hex(header);

  {
    // Pushed again (several peers relay the same tip), an orphan, a fork
    // that cannot win: answered on the chain as it is, changing nothing.
    if (!cached) {
      report_own_chain_failure("block chain load failed", cached.error());
      return unscored(ack);
    }
    const Chain& chain = **cached;
    const Weighed weighed = weigh_push(chain, *header_table_of(ctx.chains, *cached), header);
    if (weighed.kind != Weighed::Kind::may_adopt) return not_taken(ctx, ack, *block, weighed, chain.blocks.size() - 1);
  }
  // Let go of the chain: the update may then change it in place.
  cached = ChainHandle();

  StateFileLock chain_lock(ctx.chain_path);
  auto update = ChainFileUpdate::begin(ctx.chains, ctx.chain_path);
  if (!update) {
    report_own_chain_failure("block chain load failed", update.error());
    return unscored(ack);
  }
  // Another writer may have come first: the chain as it is now decides.
  const Chain& now = update->current();
  const std::uint64_t tip_height = now.blocks.size() - 1;
  // Looked at on the table kept for the chain: only a change copies it.
  const std::shared_ptr<const HeaderTable> begun = update->header_table_as_begun();
  const Weighed weighed = weigh_push(now, begun ? *begun : update->header_table(), header);
  if (weighed.kind != Weighed::Kind::may_adopt) {
    update->done();
    return not_taken(ctx, ack, *block, weighed, tip_height);
  }

  const BlockImport imported = import_block(ctx, *update, *block);
  update->done();
  // A fork that won freed the blocks it replaced (and a copy of the chain,
  // when readers held it), but a heap keeps freed pages unless asked: hand
  // them back, or each such push would leave them resident.
  if (imported.outcome.adopted() && imported.outcome.blocks_removed > 0) return_freed_heap();
  if (imported.outcome.kind == ForkChoiceOutcome::Kind::rejected) {
    // Its parent is the chain's block below it: it can never connect. A
    // refusal costs the blocks the fork replaces and adds, so it is not
    // remembered: the same block again is weighed again, as a fresh start
    // would weigh it.
    return penalized(ack, "block rejected: " + imported.outcome.message);
  }
  if (!imported.outcome.adopted()) return park(ctx, ack, *block, tip_height);
  if (imported.save_error) {
    print_err_line("chain save failed after block import: " + *imported.save_error);
    return unscored(ack);
  }
  Handled handled = rewarded(ack);
  handled.lines_after.push_back(
      fmt::format("block imported | peer={} hash={} new_height={}", ctx.peer, hash, imported.new_height));
  return handled;
}

// Every request kind but Ping, off the I/O threads.
Handled serve_request(const InboundPeer& ctx, const P2PMessage& message) {
  return std::visit(
      [&]<class M>(const M& m) -> Handled {
        if constexpr (std::is_same_v<M, HelloMessage>) {
          return serve_hello(ctx, m);
        } else if constexpr (std::is_same_v<M, GetHeadersMessage>) {
          return serve_get_headers(ctx, m);
        } else if constexpr (std::is_same_v<M, GetBlockMessage>) {
          return serve_get_block(m, load_verified_chain(ctx.chains, ctx.chain_path));
        } else if constexpr (std::is_same_v<M, BlockMessage>) {
          return serve_block(ctx, m);
        } else {
          // HelloAck, Pong and Headers sent as requests; Ping and Tx never
          // get here.
          return rewarded(P2PMessage{default_ack(ctx)});
        }
      },
      message.body);
}

asio::awaitable<void> penalize(const InboundPeer& ctx, std::string reason) {
  if (ctx.shared_address) {
    penalize_connection(ctx.connection_text, reason);
    co_return;
  }
  SharedPeerReputation reputation = ctx.reputation;
  std::filesystem::path path = ctx.peer_reputation_path;
  std::string peer = ctx.peer;
  co_await penalize_peer(std::move(reputation), std::move(path), std::move(peer), std::move(reason));
}

asio::awaitable<void> reward(const InboundPeer& ctx) {
  if (ctx.shared_address) co_return;
  SharedPeerReputation reputation = ctx.reputation;
  std::filesystem::path path = ctx.peer_reputation_path;
  std::string peer = ctx.peer;
  co_await reward_peer(std::move(reputation), std::move(path), std::move(peer));
}

}  // namespace

Result<Transaction> decode_tx_message(std::string_view request) {
  auto message = deserialize_p2p_message(request);
  if (!message) return std::unexpected("tx message parse failed: " + message.error());
  if (auto magic = check_message_magic(message_magic(*message)); !magic) return std::unexpected(magic.error());
  const TxMessage* tx_message = std::get_if<TxMessage>(&message->body);
  if (tx_message == nullptr) return std::unexpected(std::string("message is not tx"));
  return decode_tx(*tx_message);
}

Result<Transaction> decode_tx(const TxMessage& message) {
  if (!message.data) return std::unexpected(std::string("tx message has no data"));
  auto tx = parse_transaction_json(*message.data);
  if (!tx) return std::unexpected("transaction deserialize failed: " + tx.error());
  const std::string computed = compute_txid_hex(*tx);
  if (computed != message.txid) {
    return std::unexpected(fmt::format("txid mismatch: expected={} got={}", message.txid, computed));
  }
  return tx;
}

bool chain_contains_block_hash(const Chain& chain, std::string_view hash) {
  // From the tip down: the blocks asked about are mostly near it.
  for (auto it = chain.blocks.rbegin(); it != chain.blocks.rend(); ++it) {
    if (block_hash_hex(it->header) == hash) return true;
  }
  return false;
}

bool is_missing_utxo_error(std::string_view error) { return error.find("UTXO bulun") != std::string_view::npos; }

namespace {

// Keeps the listener's place pointed at the socket while the task runs.
class AttachedPlace {
 public:
  AttachedPlace(const std::shared_ptr<InboundConnection>& connection, tcp::socket& socket)
      : connection_(connection), attached_(!connection || connection->attach(socket)) {}
  ~AttachedPlace() {
    if (connection_) connection_->detach();
  }
  AttachedPlace(const AttachedPlace&) = delete;
  AttachedPlace& operator=(const AttachedPlace&) = delete;
  bool attached() const { return attached_; }

 private:
  std::shared_ptr<InboundConnection> connection_;
  bool attached_;
};

// A peer that sent more than its one frame has bytes left unread here, and
// a socket closed over unread bytes ends in a reset, which drops what of the
// reply is still queued and reaches the peer as ECONNRESET. What waits is
// read and dropped first (without waiting for more), and the end of the
// stream goes out behind the reply before the close.
void close_after_reply(tcp::socket& socket) {
  constexpr std::size_t kMaxDiscardedBytes = 8 << 20;  // past any socket buffer
  char sink[16384];
  for (std::size_t discarded = 0; discarded < kMaxDiscardedBytes;) {
    const SocketMove n = receive_now(socket.native_handle(), sink);
    if (!n || *n == 0) break;
    discarded += *n;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

enum class FirstByte { arrived, closed, silent, evicted };

constexpr int kReplySocketBufferBytes = 128 * 1024;

// The wait for a request's first byte, under its own short deadline: idle
// connections give their place back long before a frame's read deadline.
// One that waited in the shared address's room takes its place now.
asio::awaitable<FirstByte> wait_for_first_byte(tcp::socket& socket, const InboundPeer& ctx) {
  NetResult<bool> ready =
      co_await wait_readable_until(socket, deadline_after(first_byte_timeout_ms(ctx.loopback)), "p2p frame read timeout");
  if (ctx.connection && ctx.connection->evicted()) co_return FirstByte::evicted;
  if (!ready) co_return ready.error().kind == NetErrorKind::timed_out ? FirstByte::silent : FirstByte::closed;
  if (!*ready) co_return FirstByte::closed;
  if (ctx.connection && ctx.connections && ctx.connection->waiting()) {
    const InboundConnections::Admission placed = ctx.connections->place(ctx.connection);
    report_admission(placed, ctx.connection->address());
    if (!placed.connection) co_return FirstByte::evicted;
  }
  if (ctx.connection && !ctx.connection->mark_active()) co_return FirstByte::evicted;
  co_return FirstByte::arrived;
}

// Room among the reply bytes held for peers, for the largest frame, before
// a reply that may be that large is built: asked again every 100 ms (each
// ask may close a reply left unread) until the write deadline.
asio::awaitable<bool> wait_for_reply_room(const InboundPeer& ctx) {
  const SteadyTime until = deadline_after(write_timeout_ms());
  const std::uint64_t largest = max_message_size_bytes() + kFrameHeaderBytes;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!ctx.connections->try_hold_reply(ctx.connection, largest)) {
    if (ctx.connection->evicted() || std::chrono::steady_clock::now() >= until) co_return false;
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> handle_inbound_peer(tcp::socket socket, InboundPeer ctx) {
  const AttachedPlace place(ctx.connection, socket);
  if (!place.attached()) co_return;  // its place went to a newer connection before it started
  switch (co_await wait_for_first_byte(socket, ctx)) {
    case FirstByte::arrived: break;
    case FirstByte::silent: {
      std::string reason = "framed read failed: p2p frame read timeout";
      co_await penalize(ctx, std::move(reason));
      co_return;
    }
    case FirstByte::closed:
    case FirstByte::evicted: co_return;
  }
  // One deadline for the whole frame from its first byte: a peer dripping
  // it cannot hold its place for longer.
  NetResult<std::string> payload = co_await read_frame(socket, deadline_after(read_timeout_ms()));
  if (ctx.connection && (payload ? !ctx.connection->mark_serving() : ctx.connection->evicted())) {
    co_return;  // closed for room while it was still sending
  }
  // Once the node stops, a request read is not answered; one taken does
  // its work before the exit flush, and its reply is written on.
  TakenRequest taken;
  if (!taken) co_return;
  if (!payload) {
    // Begun and not finished, however it ended: the slow-peer penalty.
    std::string reason = "framed read failed: " + payload.error().message;
    co_await penalize(ctx, std::move(reason));
    co_return;
  }
  Result<P2PMessage> message = parse_p2p_message(*payload);
  if (!message) {
    std::string reason = "invalid payload: " + message.error();
    co_await penalize(ctx, std::move(reason));
    co_return;
  }
  if (Status magic = check_message_magic(message_magic(*message)); !magic) {
    std::string reason = std::move(magic.error());
    co_await penalize(ctx, std::move(reason));
    co_return;
  }

  // A block or a page of headers may be as large as a frame: it is built
  // only with room for it among the replies peers have not read yet.
  const bool placed = ctx.connection && ctx.connections;
  if (placed && (std::holds_alternative<GetBlockMessage>(message->body) ||
                 std::holds_alternative<GetHeadersMessage>(message->body))) {
    if (!co_await wait_for_reply_room(ctx)) {
      if (!ctx.connection->evicted()) print_err_line("peer response write failed: p2p reply bytes budget full");
      co_return;
    }
  }

  Handled handled;
  std::optional<ChainHandle> chain;
  std::shared_ptr<const HeaderTable> table;
  if (const auto* ping = std::get_if<PingMessage>(&message->body)) {
    // A Pong needs no file: pings stay cheap however long the chain is.
    handled = rewarded(P2PMessage{PongMessage{network_magic(), ping->nonce}});
  } else if (const auto* get_block = std::get_if<GetBlockMessage>(&message->body);
             get_block != nullptr && (chain = cached_verified_chain(ctx.chains, ctx.chain_path))) {
    // A block of the chain verified already is a copy out of memory: no
    // reason to leave the I/O thread (a sync asks for thousands in a row).
    handled = serve_get_block(*get_block, *chain);
  } else if (const auto* get_headers = std::get_if<GetHeadersMessage>(&message->body);
             get_headers != nullptr && (chain = cached_verified_chain(ctx.chains, ctx.chain_path)) &&
             (table = kept_header_table_of(ctx.chains, *chain))) {
    // So is a page of such a chain once its table is built (a sync's later
    // pages); building one is left to the blocking pool.
    handled = rewarded(P2PMessage{headers_reply(**chain, *table, *get_headers)});
  } else if (auto* tx = std::get_if<TxMessage>(&message->body)) {
    *payload = std::string();
    TxMessage request = std::move(*tx);
    TxServed served = co_await serve_tx_request(ctx, std::move(request));
    if (!served.reply) {
      // Not checked: closed without a reply, which the sender tells from
      // an acceptance.
      std::string reason = std::move(served.reason);
      if (served.score == TxServed::Score::penalty) co_await penalize(ctx, std::move(reason));
      co_return;
    }
    handled = Handled{std::move(*served.reply), served.score, std::move(served.reason), {}};
  } else {
    *payload = std::string();  // what is served is decoded from the message
    auto serve = [ctx, request = std::move(*message)] { return serve_request(ctx, request); };
    handled = co_await run_blocking(std::move(serve));
  }
  if (handled.score == Handled::Score::penalty) {
    std::string reason = std::move(handled.reason);
    co_await penalize(ctx, std::move(reason));
  }
  for (const std::string& line : handled.lines_after) print_out_line(line);
  // Too late: the exit's last flush has begun, and would not hold what
  // this reply tells.
  if (!taken.begin_reply()) co_return;

  std::string reply;
  {
    // Only the wire text stays while the peer reads it.
    const P2PMessage built = std::move(handled.reply);
    reply = serialize_p2p_message(built);
  }
  // Named and at the function's own scope, holding no reference count: a
  // temporary in a co_await's arguments, or a local of a nested block
  // across one, is not safe with every compiler.
  InboundConnection* const place_held = ctx.connection.get();
  const ReplyTaken on_taken = [place_held](const ReplyPace& pace) {
    if (place_held != nullptr) place_held->reply_taken(pace.total(), pace.reading());
  };
  if (placed) {
    ctx.connections->hold_reply(ctx.connection, reply.size() + kFrameHeaderBytes);
    // The kernel's own buffer for the reply stays small, so that a reply
    // of any size counts as written only once the peer has read nearly all
    // of it, and one nobody reads holds little kernel memory.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kReplySocketBufferBytes), ignored);
  }
  const NetStatus written = co_await write_frame(socket, reply, on_taken);
  if (placed) ctx.connections->drop_reply(ctx.connection);
  std::string().swap(reply);
  if (!written) {
    print_err_line(placed && ctx.connection->evicted()
                       ? std::string(ctx.connection->closed_for() == ClosedFor::slow_reader
                                         ? "peer response write failed: reply read past the slow readers' bound, "
                                           "closed for room"
                                         : "peer response write failed: reply left unread, closed for room")
                       : "peer response write failed: " + written.error().message);
  } else if (handled.score == Handled::Score::reward) {
    // Rewarded only once the peer has taken its whole reply.
    co_await reward(ctx);
  }
  close_after_reply(socket);
}

}  // namespace qeln::p2p
