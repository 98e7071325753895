#include "p2p/download.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/chain.h"
#include "ledger/hex.h"
#include "ledger/parallel.h"
#include "ledger/transaction.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/reply_budget.h"
#include "p2p/settings.h"
#include "p2p/waiters.h"
#include "runtime/async.h"
#include "runtime/panic_hook.h"

namespace qeln::p2p {

namespace asio = boost::asio;

namespace {

// Replies this small are decoded on the thread that read them; larger ones
// on the blocking pool, where a long parse holds no I/O thread.
constexpr std::size_t kInlineDecodeBytes = 256 * 1024;

// Blocks a download may have started and not yet checked, per request in
// flight, besides the small replies the lanes hold: a reply slow to come
// must not stop the others at once.
constexpr std::size_t kAheadPerRequest = 2;

// Kept blocks waiting for their checks that start the checker: one start
// (a hand-off to the blocking pool) per batch, not per block.
constexpr std::size_t kCheckBatch = 64;

// Signed inputs below which a batch is checked on the calling thread: a
// signature check is the costly part, and waking every core for a batch of
// coinbase-only blocks (microseconds each) costs more than it saves.
constexpr std::size_t kParallelCheckInputs = 64;

// What a lane may spend between its request's write and the reply's
// deadline: finishing its previous reply (under kInlineDecodeBytes).
constexpr std::uint64_t kFinishSlackMs = 1000;

// What one block's request came to: its block decoded with its header's
// hash, or the request's failure.
struct FetchedBlock {
  Result<Block> block;
  Hash32 header_hash{};
  std::string hash;
  std::size_t bytes = 0;
  bool over_cap = false;  // not read: the replies kept before it fill max_sync_memory_bytes
  bool out_of_time = false;  // ended at the end of the run's turn
  bool read = false;      // a reply was read (its bytes count for the pace)
  bool by_peer = true;    // a failure of `block` is the peer's doing (is_peers_failure)
};

// A read reply's block, decoded.
FetchedBlock decode_fetched(const std::string& reply) {
  FetchedBlock out;
  out.read = true;
  out.bytes = reply.size();
  out.block = decode_block_response(reply, out.header_hash);
  if (out.block) out.hash = to_hex(out.header_hash);
  return out;
}

// A small block reply read and not yet decoded: its lane holds it, and
// decodes it in the time its next request waits for an answer.
struct HeldReply {
  std::size_t index = 0;
  std::string payload;
};

// What a lane does next: request block `index`, or else wait on `room`;
// neither once the download has stopped or every block is started.
struct NextBlock {
  std::optional<std::size_t> index;
  std::shared_ptr<asio::steady_timer> room;
};

// The state of one download, shared by its lanes and its checker job; all
// but the constants under `mutex`.
struct DownloadRun {
  DownloadRun(std::string peer_, const std::vector<HeaderSyncEntry>& headers_, std::string ancestor_hash,
              DownloadLimits limits, SyncPace& pace_)
      : peer(std::move(peer_)),
        headers(headers_),
        pace(pace_),
        ahead(kAheadPerRequest * std::max<std::size_t>(limits.parallel, 1)),
        turn_wait(limits.turn_wait),
        until(limits.until),
        budget(std::make_shared<ReplyBudget>(headers_.size(), p2p_policy().max_sync_memory_bytes,
                                             max_message_size_bytes(), limits.turn_wait)),
        done(headers_.size()),
        expected_prev(std::move(ancestor_hash)) {
    // Reserved whole: the checker reads kept blocks while more are added.
    out.blocks.reserve(headers.size());
    out.checks.resize(headers.size());
  }

  // The check of block i, next in height order; false ends the download.
  bool check(std::size_t i, FetchedBlock fetched) {
    const HeaderSyncEntry& header = headers[i];
    // Only a request's own failure may be no fault of the peer's.
    out.error_by_peer = fetched.block.has_value() || fetched.by_peer;
    if (fetched.over_cap) {
      out.capped = true;
    } else if (fetched.out_of_time) {
      out.out_of_time = true;
    } else if (!fetched.block) {
      out.error = std::move(fetched.block.error());
    } else if (fetched.hash != header.hash) {
      out.error = fmt::format("downloaded block hash mismatch at height={}: expected={} got={}", header.height,
                              header.hash, fetched.hash);
    } else if (!meets_pow(fetched.block->header, fetched.header_hash)) {
      out.error = fmt::format("downloaded block proof of work invalid at height={}: difficulty={} hash={}",
                              header.height, fetched.block->header.difficulty, fetched.hash);
    } else if (fetched.block->header.prev_hash != expected_prev) {
      out.error = fmt::format("downloaded branch prev_hash mismatch at height={}: expected={} got={}",
                              header.height, expected_prev, fetched.block->header.prev_hash);
    } else {
      out.delivered_work = saturating_add(out.delivered_work, block_work(fetched.block->header, fetched.header_hash));
      expected_prev = std::move(fetched.hash);
      out.blocks.push_back(std::move(*fetched.block));
      return true;
    }
    return false;
  }

  const std::string peer;
  const std::vector<HeaderSyncEntry>& headers;  // the caller's, alive until every lane has ended
  SyncPace& pace;                               // the caller's too
  const std::size_t ahead;
  const std::chrono::milliseconds turn_wait;
  const std::chrono::steady_clock::time_point until;
  const std::shared_ptr<ReplyBudget> budget;

  std::mutex mutex;
  std::size_t next_start = 0;  // the next block a lane takes
  std::size_t next_check = 0;  // the lowest block not yet checked
  std::size_t held = 0;        // small replies the lanes hold, not yet decoded
  std::vector<std::optional<FetchedBlock>> done;  // fetched, waiting for their turn
  bool stopped = false;
  std::exception_ptr failure;  // rethrown by the download
  std::size_t lanes = 0;       // lanes not yet ended
  std::size_t checked = 0;     // kept blocks given their block-alone checks
  bool checking = false;       // the checker job is running
  Waiters room;                // lanes waiting for the checks to catch up
  Waiters finished;            // the download, waiting for its last lane and the checker
  Download out;
  std::string expected_prev;
};

NextBlock take_next(DownloadRun& run, const asio::any_io_executor& executor) {
  const std::lock_guard lock(run.mutex);
  if (run.stopped || run.next_start == run.headers.size()) return {};
  if (run.next_start - run.next_check - run.held < run.ahead) return {run.next_start++, nullptr};
  return {std::nullopt, run.room.add(executor)};
}

// The checks of `count` blocks, on every core (the replay runner) when they
// are worth it.
void check_blocks(const Block* blocks, BlockChecks* checks, std::size_t count) {
  std::size_t inputs = 0;
  for (std::size_t k = 0; k < count && inputs < kParallelCheckInputs; ++k) {
    for (const Transaction& tx : blocks[k].transactions) {
      if (!is_coinbase_inputs(tx.inputs)) inputs += tx.inputs.size();
    }
  }
  const ParallelFor runner = inputs < kParallelCheckInputs ? ParallelFor(run_in_order) : current_replay_runner();
  runner(count, [&](std::size_t k) { checks[k] = check_block_alone(blocks[k]); });
}

// The block-alone checks of the kept blocks, batch after batch, from one
// job of the blocking pool, while the download goes on. The job ends once
// it has caught up; kCheckBatch more kept blocks start it again, and the
// download checks what is left when its lanes have ended. Nothing more is
// checked after the download has failed.
void check_kept_blocks(std::shared_ptr<DownloadRun> run) {
  asio::post(current_runtime().blocking_pool(), [run = std::move(run)] {
    for (;;) {
      std::size_t from = 0;
      std::size_t to = 0;
      const Block* blocks = nullptr;
      BlockChecks* checks = nullptr;
      Waiters::Woken woken;
      bool caught_up = false;
      {
        const std::lock_guard lock(run->mutex);
        if (run->failure || run->out.error || run->checked == run->out.blocks.size()) {
          run->checking = false;
          if (run->lanes == 0) woken = run->finished.take();
          caught_up = true;
        } else {
          from = run->checked;
          to = run->out.blocks.size();
          blocks = run->out.blocks.data();  // reserved whole: stays put while blocks are added
          checks = run->out.checks.data();
        }
      }
      if (caught_up) {
        Waiters::wake(woken);
        return;
      }
      std::exception_ptr failure;
      try {
        check_blocks(blocks + from, checks + from, to - from);
      } catch (...) {
        failure = std::current_exception();
        report_exception(failure);
      }
      const std::lock_guard lock(run->mutex);
      run->checked = to;
      if (failure && !run->failure) run->failure = failure;
    }
  });
}

// Block i's request came to `fetched` (or threw `failure`; `was_held`: it
// was a held reply): kept for its turn, and every block then next in height
// order checked, on the calling lane's thread.
void settle(const std::shared_ptr<DownloadRun>& run, std::size_t i, std::optional<FetchedBlock> fetched,
            std::exception_ptr failure, bool was_held) {
  Waiters::Woken woken;
  bool start_checker = false;
  bool stopped = false;
  {
    const std::lock_guard lock(run->mutex);
    if (was_held) --run->held;
    if (failure) {
      // Rethrown by the download, as its turn would have rethrown it.
      if (!run->failure) run->failure = failure;
      run->stopped = true;
    } else {
      if (fetched->read && !run->stopped) {
        if (auto slow = run->pace.delivered(fetched->bytes)) {
          // Whatever is still on its way: the attempt ends here.
          run->out.error = std::move(*slow);
          run->out.error_by_peer = true;
          run->stopped = true;
        }
      }
      run->done[i] = std::move(fetched);
    }
    bool progressed = false;
    while (!run->stopped && run->next_check < run->headers.size() && run->done[run->next_check]) {
      FetchedBlock next = std::move(*run->done[run->next_check]);
      run->done[run->next_check].reset();
      if (!run->check(run->next_check, std::move(next))) run->stopped = true;
      ++run->next_check;
      progressed = true;
    }
    if (progressed || run->stopped) woken = run->room.take();
    start_checker = !run->checking && run->out.blocks.size() - run->checked >= kCheckBatch;
    if (start_checker) run->checking = true;
    stopped = run->stopped;
  }
  Waiters::wake(woken);
  // Replies still waiting for their turn are refused: none of them is kept.
  if (stopped) run->budget->close();
  if (start_checker) check_kept_blocks(run);
}

// Decodes a held reply on the calling lane's thread and settles it; nothing
// when there is none.
void finish(const std::shared_ptr<DownloadRun>& run, std::optional<HeldReply> reply) {
  if (!reply) return;
  std::optional<FetchedBlock> fetched;
  std::exception_ptr failure;
  try {
    fetched = decode_fetched(reply->payload);
  } catch (...) {
    failure = std::current_exception();
  }
  settle(run, reply->index, std::move(fetched), failure, true);
}

// A lane has ended (`error`: by an exception that escaped it); the last one
// with the checker idle lets the download return.
void lane_ended(const std::shared_ptr<DownloadRun>& run, std::exception_ptr error) {
  Waiters::Woken woken;
  {
    const std::lock_guard lock(run->mutex);
    if (error) {
      if (!run->failure) run->failure = error;
      run->stopped = true;
    }
    if (--run->lanes == 0 && !run->checking) woken = run->finished.take();
  }
  Waiters::wake(woken);
  if (error) run->budget->close();
}

// Block i's request and its reply: a failure, or a reply large enough to be
// decoded on the blocking pool, comes back as a fetched block; a small reply
// comes back held. `while_waiting` runs once the request is written. The
// reply's connection is closed as soon as the reply is read: a sync holds no
// more connections than it has requests in flight (two syncs through one
// address fit a serving peer's share for it).
asio::awaitable<std::variant<FetchedBlock, HeldReply>> fetch_block(std::shared_ptr<DownloadRun> run, std::size_t i,
                                                                    std::function<void()> while_waiting) {
  const std::uint64_t height = run->headers[i].height;
  std::string peer = run->peer;
  std::optional<std::string> hash = run->headers[i].hash;
  std::shared_ptr<ReplyBudget> budget = run->budget;
  FrameAdmission admit = [budget, i](std::uint32_t length) { return budget->admit(i, length); };
  auto reply = co_await request_block_kept(std::move(peer), height, std::move(hash), std::move(admit),
                                           std::move(while_waiting), kSyncRequestRetry, run->until);
  if (!reply) {
    budget->finished(i);
    FetchedBlock out;
    const ReplyBudget::Refusal refusal = budget->refusal(i);
    out.over_cap = refusal == ReplyBudget::Refusal::over_cap;
    out.out_of_time = !out.over_cap && reply.error().kind == NetErrorKind::timed_out &&
                      reply.error().message == kRequestOutOfTimeText;
    out.by_peer = is_peers_failure(reply.error());
    std::string why = std::move(reply.error().message);
    if (refusal == ReplyBudget::Refusal::timed_out) {
      why = fmt::format("block reply timed out after {} ms waiting for room within max_sync_memory_bytes={}",
                        run->turn_wait.count(), p2p_policy().max_sync_memory_bytes);
    }
    out.block = std::unexpected(fmt::format("getblock failed at height {}: {}", height, why));
    co_return out;
  }
  reply->socket.reset();
  if (reply->payload.size() < kInlineDecodeBytes) co_return HeldReply{i, std::move(reply->payload)};
  auto work = [text = std::move(reply->payload)] { return decode_fetched(text); };
  co_return co_await run_blocking(std::move(work));
}

// Block i's request, with `previous` finished in the time the peer takes to
// answer (after the request, when it ends before it is written). Returns
// block i's reply when it is one to hold; any other outcome is settled here.
asio::awaitable<std::optional<HeldReply>> request_block(std::shared_ptr<DownloadRun> run, std::size_t i,
                                                        std::optional<HeldReply> previous) {
  auto handed = std::make_shared<std::optional<HeldReply>>(std::move(previous));
  std::function<void()> while_waiting = [run, handed] { finish(run, std::exchange(*handed, std::nullopt)); };
  std::optional<HeldReply> held;
  std::optional<FetchedBlock> fetched;
  std::exception_ptr failure;
  try {
    auto got = co_await fetch_block(run, i, std::move(while_waiting));
    if (auto* reply = std::get_if<HeldReply>(&got)) {
      held = std::move(*reply);
      const std::lock_guard lock(run->mutex);
      ++run->held;
    } else {
      fetched = std::move(std::get<FetchedBlock>(got));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  finish(run, std::exchange(*handed, std::nullopt));
  if (!held) settle(run, i, std::move(fetched), failure, false);
  co_return held;
}

// One lane: take the next block (or wait for room), start its request and,
// while it waits for its answer, finish the previous reply; the new reply
// becomes the previous one.
asio::awaitable<void> download_lane(std::shared_ptr<DownloadRun> run) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<HeldReply> previous;
  for (;;) {
    NextBlock next = take_next(*run, executor);
    if (!next.index) {
      // Nothing to take now. The reply held may be the one whose turn frees
      // the room; it is due before the lane waits or ends.
      finish(run, std::exchange(previous, std::nullopt));
      if (!next.room) break;
      co_await next.room->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    previous = co_await request_block(run, *next.index, std::move(previous));
  }
  lane_ended(run, nullptr);
}

}  // namespace

std::chrono::milliseconds reply_turn_wait(const std::string& peer) {
  const u128 connect = is_onion_address(peer) ? kSocksConnectTimeoutMs : write_timeout_ms();
  const u128 attempts = u128{kSyncRequestRetry.attempts} + 1;
  u128 total = attempts * (connect + write_timeout_ms() + read_timeout_ms()) + kFinishSlackMs;
  u128 pause = static_cast<std::uint64_t>(kSyncRequestRetry.pause.count());
  for (unsigned k = 0; k < kSyncRequestRetry.attempts; ++k, pause *= 2) total += pause;
  const u128 most = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(total, most)));
}

asio::awaitable<Download> download_blocks(const std::string& peer, const std::vector<HeaderSyncEntry>& headers,
                                          std::string ancestor_hash, DownloadLimits limits, SyncPace& pace) {
  Download empty;
  if (headers.empty()) co_return empty;
  auto run = std::make_shared<DownloadRun>(peer, headers, std::move(ancestor_hash), limits, pace);
  const std::size_t lanes = std::min(std::max<std::size_t>(limits.parallel, 1), headers.size());
  run->lanes = lanes;
  for (std::size_t k = 0; k < lanes; ++k) {
    // Only what escaped the lane's own handling (no memory for its state)
    // comes to the handler: the download ends.
    asio::co_spawn(current_runtime().connection_executor(), download_lane(run), [run](std::exception_ptr error) {
      if (error) lane_ended(run, error);
    });
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> wait;
    {
      const std::lock_guard lock(run->mutex);
      if (run->lanes == 0 && !run->checking) break;
      wait = run->finished.add(executor);
    }
    co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  run->budget->close();
  if (run->failure) std::rethrow_exception(run->failure);
  if (!run->out.error && run->checked < run->out.blocks.size()) {
    auto rest = [run] {
      const std::size_t from = run->checked;
      check_blocks(run->out.blocks.data() + from, run->out.checks.data() + from, run->out.blocks.size() - from);
    };
    co_await run_blocking(std::move(rest));
  }
  run->out.checks.resize(run->out.blocks.size());
  co_return std::move(run->out);
}

}  // namespace qeln::p2p
