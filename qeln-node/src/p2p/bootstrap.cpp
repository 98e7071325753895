/*
 * Loops over the configured peers for as long as the node runs, taking each through a ban check, a
 * sync attempt, a log line, a score and a heap trim. Attempts are awaited one at a time, so two
 * peers are never synced at once from here. The reputation store links the passes: the score given
 * after one attempt decides whether the ban check lets the peer in next time. File work and heap
 * trimming go through run_blocking with values captured or moved in.
 */
#include "p2p/bootstrap.h"

#include <optional>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/heap.h"
#include "ledger/text.h"
#include "p2p/console.h"
#include "p2p/known_peers.h"
#include "p2p/sync.h"
#include "runtime/async.h"
#include "runtime/log.h"

namespace qeln::p2p {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogFile = "node.log";
constexpr std::string_view kComponent = "bootstrap-sync";

}  // namespace

asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext ctx) {
  co_await run_bootstrap_sync(std::move(ctx), std::chrono::milliseconds(kBootstrapPassPause));
}

// The context is held by value in the coroutine's frame, which keeps the peer list and the chains
// alive across every suspension of the endless loop.
asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext ctx, std::chrono::milliseconds pause,
                                         std::chrono::milliseconds turn) {
  if (ctx.bootstrap_peers.empty()) co_return;
  auto record = [path = ctx.known_peers_path, peers = ctx.bootstrap_peers] {
    return add_known_peers_to_file(path, peers);
  };
  if (IoResult<bool> recorded = co_await run_blocking(std::move(record)); !recorded) {
    print_err_line("Bootstrap peer known_peers.json'a kaydedilemedi: " + recorded.error().message);
  }

  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    for (const std::string& peer : ctx.bootstrap_peers) {
      // The ban check and the scoring below must use this same key, or a ban earned here would
      // never be noticed.
      const std::string key = outbound_peer_key(peer);
      if (ctx.reputation.check_banned(key)) {
        log_to_file(kLogFile, kComponent, fmt::format("sync skipped | peer={} reason=banned", peer));
        // Skips the scoring too, so a banned peer neither gains nor loses points from these
        // passes.
        continue;
      }
      std::string to = peer;
      std::string chain_path = ctx.chain_path;
      std::string mempool_path = ctx.mempool_path;
      std::string orphans_path = ctx.orphans_path;
      SyncVerdict verdict = co_await sync_with_peer_judged(std::move(to), std::move(chain_path),
                                                           std::move(mempool_path), std::move(orphans_path),
                                                           SyncOptions{kSyncParallelDownloads, turn, &ctx.chains});
      const Result<SyncResult>& outcome = verdict.outcome;
      // Success with 0 blocks and no adoption is idle: no log line and no trim, though the peer
      // can still earn its point. A failed attempt is never idle, so its memory is trimmed as
      // well.
      const bool idle = outcome && outcome->downloaded_blocks == 0 && !outcome->adopted;
      if (!outcome) {
        log_to_file(kLogFile, kComponent,
                    fmt::format("sync failed | peer={} err={}", peer, escape_for_display(outcome.error())));
      } else if (!idle) {
        log_to_file(kLogFile, kComponent,
                    fmt::format("sync ok | peer={} local_before={} local_after={} adopted={} downloaded_blocks={}",
                                peer, outcome->local_before, outcome->local_after,
                                outcome->adopted ? "true" : "false", outcome->downloaded_blocks));
      }
      // One score per pass: a lie about the work, or a failure of the
      // peer's doing, costs a point; a pass that went well earns one.
      std::optional<std::string> penalty = std::move(verdict.penalty);
      // A penalty already in the verdict wins, even when the sync itself succeeded. A failure that
      // was not the peer's doing sets none, and with no outcome either, the peer's score stays as
      // it was.
      if (!penalty && !outcome && verdict.failed_by_peer) penalty = "sync failed: " + outcome.error();
      SharedPeerReputation reputation = ctx.reputation;
      std::filesystem::path path = ctx.peer_reputation_path;
      std::string who = key;
      if (penalty) {
        std::string reason = std::move(*penalty);
        co_await penalize_peer(std::move(reputation), std::move(path), std::move(who), std::move(reason));
      } else if (outcome) {
        co_await reward_peer(std::move(reputation), std::move(path), std::move(who));
      }
      // The blocks of an attempt are freed, but a heap keeps freed pages
      // unless asked: hand them back, or every pass would add its own.
      if (!idle) {
        auto trim = [] { return_freed_heap(); };
        co_await run_blocking(std::move(trim));
      }
    }
    // The pause starts after the last peer, so a pass takes its attempts' time plus the pause.
    // With every peer banned, this wait is what keeps the loop from spinning.
    asio::steady_timer timer(executor, pause);
    // as_tuple returns a timer error as a value instead of throwing it, which would end the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qeln::p2p
