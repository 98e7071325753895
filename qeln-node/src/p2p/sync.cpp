#include "p2p/sync.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "ledger/hex.h"
#include "ledger/fork_choice.h"
#include "ledger/mempool.h"
#include "ledger/parallel.h"
#include "ledger/chain.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/settings.h"
#include "p2p/shared_mempool.h"
#include "runtime/async.h"
#include "runtime/panic_hook.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct LocalStart {
  IoResult<ChainHandle> chain;
  std::vector<std::string> locator;
};

LocalStart load_local_start(const std::string& chain_path) {
  LocalStart start{load_verified_chain(chain_path), {}};
  if (start.chain) start.locator = build_block_locator(**start.chain);
  return start;
}

struct Adoption {
  bool adopted = false;
  std::uint64_t fork_height = 0;
  std::uint64_t tip_height = 0;
  u128 work = 0;
  std::optional<std::string> refused;  // fork choice's reason: no valid branch in the blocks
};

// Fork choice on a copy of the verified chain under the chain and mempool
// files' locks (readers go on with the chain as it is meanwhile), then the
// writes of an adopted branch, the chain's through its update. A mempool
// file that cannot be read (it is not missing and not merely unparsable,
// which is set aside) is left as it is: the displaced transactions then go
// nowhere rather than over it.
Result<Adoption> adopt_branch(const std::string& chain_path, const std::string& mempool_path,
                              const std::string& orphans_path, std::vector<Block> branch,
                              std::span<const BlockChecks> checks) {
  StateFileLock chain_lock(chain_path);
  auto fresh = load_verified_chain(chain_path);
  if (!fresh) return std::unexpected("local chain load failed: " + fresh.error().message);
  Chain chain = **fresh;
  fresh = ChainHandle();  // the working copy is all that is needed now

  StateFileLock mempool_lock(mempool_path);
  auto loaded_pool = load_mempool_for_update(mempool_path);
  const bool pool_writable = loaded_pool.has_value();
  Mempool pool = pool_writable ? std::move(*loaded_pool) : new_mempool();

  const ForkChoiceOutcome outcome = resolve_fork_with_mempool(chain, std::move(branch), pool, checks);
  if (outcome.kind == ForkChoiceOutcome::Kind::rejected) return Adoption{false, 0, 0, 0, outcome.message};
  if (!outcome.adopted()) return Adoption{};

  // The file is the one copied above: the chain file's lock is held. The
  // update ends before the mempool is written: the chain's readers wait
  // for the chain's writes alone.
  auto update = ChainFileUpdate::begin(chain_path);
  if (!update) return std::unexpected("local chain load failed: " + update.error().message);
  update->replace(std::move(chain));
  if (auto saved = update->save(); !saved) {
    return std::unexpected("chain save failed: " + saved.error().message);
  }
  auto imported = import_connectable_orphans(update->chain(), orphans_path, nullptr, &update->header_table());
  IoStatus saved_again;
  if (imported && *imported > 0) saved_again = update->save();
  const Chain& adopted = update->current();
  const Adoption adoption{true, outcome.fork_height, adopted.blocks.size() - 1, adopted.cumulative_work, std::nullopt};
  update->done();

  if (pool_writable) {
    if (auto saved = save_mempool(pool, mempool_path); !saved) {
      return std::unexpected("mempool save failed: " + saved.error().message);
    }
  }
  if (!imported) return std::unexpected(imported.error());
  if (!saved_again) return std::unexpected("chain save failed after orphan import: " + saved_again.error().message);
  return adoption;
}

// Whether a request's failure is the peer's doing: it let a frame deadline
// pass while it owed bytes (a stall), or what it sent was no valid frame
// (too large, of another network, not text). A connection refused, reset
// or closed early, or one that could not be made in time, is not held
// against it: the peer may only be away.
bool is_peers_failure(const NetError& error) {
  if (error.kind == NetErrorKind::invalid_data) return true;
  return error.kind == NetErrorKind::timed_out && error.message.starts_with("p2p frame ");
}

// The pace an attempt must keep: over each window of kPaceWindowReadTimeouts
// read time-outs, the replies it read must come to min_sync_bytes_per_second.
// A reply may take two frame deadlines, so a window sees several of them
// from a peer that sends at all; one that answers each request just inside
// its deadlines, or a byte now and then, falls below, and the attempt ends
// rather than hold every other peer's turn. Shared by the requests of one
// run, on any thread.
constexpr std::uint64_t kPaceWindowReadTimeouts = 4;

class SyncPace {
 public:
  SyncPace()
      : window_(std::chrono::milliseconds(kPaceWindowReadTimeouts * read_timeout_ms())),
        min_rate_(p2p_policy().min_sync_bytes_per_second) {}

  // A reply of `bytes` was read; the failure when the window it ends fell
  // short: "sync too slow: {} bytes in {} ms, below
  // min_sync_bytes_per_second={}".
  std::optional<std::string> delivered(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    bytes_ += bytes;
    const Clock::time_point now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    if (elapsed < window_) return std::nullopt;
    const auto ms = static_cast<std::uint64_t>(elapsed.count());
    if (u128{bytes_} * 1000 < u128{min_rate_} * ms) {
      return fmt::format("sync too slow: {} bytes in {} ms, below min_sync_bytes_per_second={}", bytes_, ms,
                         min_rate_);
    }
    start_ = now;
    bytes_ = 0;
    return std::nullopt;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds window_;
  const std::uint64_t min_rate_;
  std::mutex mutex_;
  Clock::time_point start_ = Clock::now();
  std::uint64_t bytes_ = 0;
};

// A request the peer refused or reset before replying (its place for our
// address may be full for a moment) is made again, three times, after
// 200, 400 and 800 ms.
constexpr RequestRetry kSyncRequestRetry{3, std::chrono::milliseconds(200)};

// The hash each header names must meet the difficulty it names: a page of
// made-up heavy headers ends here, before any block is asked for (the block
// itself must then have that very hash).
Status check_headers_pow(const std::vector<HeaderSyncEntry>& headers) {
  for (const HeaderSyncEntry& h : headers) {
    Hash32 hash{};
    const bool readable = hex_decode_exact(h.hash, hash);
    if (!readable || !hash_below_target(hash, pow_target(h.difficulty))) {
      return std::unexpected(fmt::format("headers proof of work invalid at height={}: difficulty={} hash={}",
                                         h.height, h.difficulty, h.hash));
    }
  }
  return {};
}

struct HeaderRun {
  std::vector<HeaderSyncEntry> headers;
  std::string ancestor_hash;
  std::uint64_t ancestor_height = 0;
};

// A run's failure, and whether it is the peer's doing (SyncVerdict).
struct Failure {
  std::string text;
  bool by_peer = false;
};

template <class T>
using Judged = std::expected<T, Failure>;

std::unexpected<Failure> peers_failure(std::string text) { return std::unexpected(Failure{std::move(text), true}); }
std::unexpected<Failure> other_failure(std::string text) { return std::unexpected(Failure{std::move(text), false}); }

// Pages from the fork point of `locator` until one is not full, or the
// run's cap is reached.
asio::awaitable<Judged<HeaderRun>> collect_headers(const std::string& peer, std::vector<std::string> locator,
                                                  std::uint64_t peer_height, SyncPace& pace) {
  HeaderRun run;
  for (;;) {
    std::string to = peer;
    P2PMessage request{GetHeadersMessage{network_magic(), 0, std::move(locator), kSyncPageHeaders}};
    FrameAdmission any;
    auto reply = co_await send_request(std::move(to), std::move(request), kSocksConnectTimeoutMs, std::move(any),
                                       kSyncRequestRetry);
    if (!reply) {
      std::string text = "getheaders failed: " + reply.error().message;
      co_return is_peers_failure(reply.error()) ? peers_failure(std::move(text)) : other_failure(std::move(text));
    }
    if (auto slow = pace.delivered(reply->size())) co_return peers_failure(std::move(*slow));
    auto check = [text = std::move(*reply)] { return parse_headers_response(text); };
    Result<HeadersPage> page = co_await run_blocking(std::move(check));
    if (!page) co_return peers_failure(std::move(page.error()));
    if (auto pow = check_headers_pow(page->headers); !pow) co_return peers_failure(std::move(pow.error()));
    if (run.headers.empty()) {
      run.ancestor_hash = page->common_ancestor_hash;
      run.ancestor_height = page->common_ancestor_height;
      // Room for the pages the peer's height says are coming, so the run is
      // not moved as it grows; a peer's claim buys no more than the cap.
      if (peer_height > run.ancestor_height) {
        run.headers.reserve(std::min<std::uint64_t>(peer_height - run.ancestor_height, kMaxSyncHeaders));
      }
    } else {
      const HeaderSyncEntry& last = run.headers.back();
      if (page->common_ancestor_hash != last.hash || page->common_ancestor_height != last.height) {
        // The peer's chain may have moved between two pages.
        co_return other_failure(fmt::format("headers paging ancestor mismatch: expected {}@{} got {}@{}", last.hash,
                                              last.height, page->common_ancestor_hash,
                                              page->common_ancestor_height));
      }
    }
    const bool full = page->headers.size() >= kSyncPageHeaders;
    const std::size_t room = kMaxSyncHeaders - run.headers.size();
    const bool capped = page->headers.size() >= room;
    if (capped) page->headers.resize(room);
    run.headers.insert(run.headers.end(), std::make_move_iterator(page->headers.begin()),
                       std::make_move_iterator(page->headers.end()));
    if (!full || capped) co_return run;
    locator = {run.headers.back().hash};
  }
}

// One block reply, decoded, with its header's hash.
struct FetchedBlock {
  Result<Block> block;
  Hash32 header_hash{};
  std::string hash;
  std::size_t bytes = 0;
  bool over_cap = false;  // not read: the replies kept before it fill max_sync_memory_bytes
  bool read = false;      // a reply was read (its bytes count for the pace)
  bool by_peer = true;    // a failure of `block` is the peer's doing (is_peers_failure)
};

// Replies this small are decoded on the thread that read them; larger ones
// on the blocking pool, where a long parse holds no I/O thread.
constexpr std::size_t kInlineDecodeBytes = 256 * 1024;

void decode_fetched(FetchedBlock& out, const std::string& reply) {
  out.block = decode_block_response(reply, out.header_hash);
  if (!out.block) return;
  out.hash = to_hex(out.header_hash);
}

// Coroutines parked until something they wait for changes. Each waits on a
// timer of its own executor; a wake-up is posted to that executor, so it
// reaches the coroutine only once it has suspended.
class Waiters {
 public:
  using Woken = std::vector<std::shared_ptr<asio::steady_timer>>;

  // Under the owner's lock: the timer the calling coroutine waits on next.
  std::shared_ptr<asio::steady_timer> add(const asio::any_io_executor& executor) {
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    parked_.push_back(timer);
    return timer;
  }

  // Under the owner's lock: everyone parked, to be woken after unlocking.
  Woken take() { return std::exchange(parked_, {}); }

  static void wake(const Woken& woken) {
    for (const auto& timer : woken) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

 private:
  Woken parked_;
};

// What a download holds of block replies, counted as each reply's length is
// read from its frame header, before its payload is allocated. Replies are
// admitted as if one after another in height order: a reply fits when the
// ones kept before it and it stay within the cap, exactly as a download of
// one block after another would decide. A reply that arrives before those
// below it is admitted at once when there is room for it and, at the largest
// frame, for every one below it still on its way; otherwise it waits for its
// turn. A reply refused at its turn is where the download stops.
//
// Shared by the block tasks, each on a strand of its own.
class ReplyBudget {
 public:
  ReplyBudget(std::size_t count, std::uint64_t cap, std::uint64_t largest_reply)
      : state_(count, State::pending), cap_(cap), largest_(largest_reply) {}

  // Whether reply i's `length` payload bytes may be read (waits for its turn
  // when there is no room yet). Run on the request's strand or thread.
  asio::awaitable<bool> admit(std::size_t i, std::uint64_t length) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<asio::steady_timer> wait;
      Waiters::Woken woken;
      Decision decision = Decision::wait;
      {
        const std::lock_guard lock(mutex_);
        decision = decide(i, length);
        if (decision == Decision::wait) {
          wait = waiting_.add(executor);
        } else {
          woken = waiting_.take();
        }
      }
      if (!wait) {
        Waiters::wake(woken);
        co_return decision == Decision::admit;
      }
      co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Request i ended without a payload admitted (it failed, or was refused).
  void finished(std::size_t i) {
    Waiters::Woken woken;
    {
      const std::lock_guard lock(mutex_);
      if (state_[i] == State::pending) state_[i] = State::done;
      advance();
      woken = waiting_.take();
    }
    Waiters::wake(woken);
  }

  // The download has ended: every admission still to come is refused.
  void close() {
    Waiters::Woken woken;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      woken = waiting_.take();
    }
    Waiters::wake(woken);
  }

  bool refused(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return state_[i] == State::refused;
  }

 private:
  enum class State { pending, admitted, refused, done };
  enum class Decision { admit, refuse, wait };

  // Under the lock.
  Decision decide(std::size_t i, std::uint64_t length) {
    if (closed_) return settle(i, State::refused);
    if (i == turn_) {
      if (length > cap_ - held_) {
        closed_ = true;  // the download stops here; nothing after it is kept
        return settle(i, State::refused);
      }
      held_ += length;
      return settle(i, State::admitted);
    }
    // Ahead of its turn: only with room left for every reply below it still
    // on its way, each as large as a frame may be.
    std::uint64_t below = 0;
    for (std::size_t j = turn_; j < i; ++j) {
      if (state_[j] == State::pending) ++below;
    }
    if (length + below * largest_ <= cap_ - held_) {
      held_ += length;
      return settle(i, State::admitted);
    }
    return Decision::wait;
  }

  Decision settle(std::size_t i, State state) {
    state_[i] = state;
    advance();
    return state == State::admitted ? Decision::admit : Decision::refuse;
  }

  void advance() {
    while (turn_ < state_.size() && state_[turn_] != State::pending) ++turn_;
  }

  std::mutex mutex_;
  std::vector<State> state_;
  std::size_t turn_ = 0;  // the lowest reply not yet decided
  std::uint64_t held_ = 0;
  const std::uint64_t cap_;
  const std::uint64_t largest_;
  bool closed_ = false;
  Waiters waiting_;  // replies ahead of their turn without room yet
};

// A small block reply read and not yet decoded: it is dealt with in the time
// the worker's next request waits for its answer.
struct PendingReply {
  std::size_t index = 0;
  std::string payload;
};

// One block request; `while_waiting` runs once the request is written. A
// failure, or a reply large enough to be decoded on the blocking pool, comes
// back as a fetched block; a small reply comes back pending. The reply's
// connection is closed as soon as the reply is read: a sync holds no more
// connections than it has requests in flight (two syncs through one address
// fit a serving peer's share for it).
asio::awaitable<std::variant<FetchedBlock, PendingReply>> fetch_block(std::string peer, std::uint64_t height,
                                                                       std::optional<std::string> hash,
                                                                       std::shared_ptr<ReplyBudget> budget,
                                                                       std::size_t index,
                                                                       std::function<void()> while_waiting) {
  FetchedBlock out;
  FrameAdmission admit = [budget, index](std::uint32_t length) { return budget->admit(index, length); };
  auto reply = co_await request_block_kept(std::move(peer), height, std::move(hash), std::move(admit),
                                           std::move(while_waiting), kSyncRequestRetry);
  if (!reply) {
    budget->finished(index);
    out.over_cap = budget->refused(index);
    out.by_peer = is_peers_failure(reply.error());
    out.block = std::unexpected(fmt::format("getblock failed at height {}: {}", height, reply.error().message));
    co_return out;
  }
  reply->socket.reset();
  if (reply->payload.size() < kInlineDecodeBytes) co_return PendingReply{index, std::move(reply->payload)};
  out.read = true;
  out.bytes = reply->payload.size();
  auto work = [text = std::move(reply->payload), decoded = std::move(out)]() mutable {
    decode_fetched(decoded, text);
    return std::move(decoded);
  };
  co_return co_await run_blocking(std::move(work));
}

struct Download {
  std::vector<Block> blocks;  // the blocks kept, in height order
  std::vector<BlockChecks> checks;  // check_block_alone of each kept block
  u128 delivered_work = 0;  // the work of the kept blocks' headers
  std::optional<std::string> error;
  bool error_by_peer = false;  // the error is the peer's doing
  bool capped = false;  // stopped at max_sync_memory_bytes
};

// Blocks a download may have started and not yet checked, per request in
// flight, besides the small replies the workers hold pending: a reply slow to
// come must not stop the others at once.
constexpr std::size_t kAheadPerRequest = 2;

// The state of one download, shared by its workers. A worker takes the next
// block, fetches it on its own thread, and checks, under the lock, every
// block that is then next in height order: no block's reply crosses to
// another thread on its way.
struct DownloadRun {
  DownloadRun(std::string peer_, const std::vector<HeaderSyncEntry>& headers_, std::string ancestor_hash,
              std::size_t parallel, SyncPace& pace_)
      : peer(std::move(peer_)),
        headers(headers_),
        pace(pace_),
        ahead(kAheadPerRequest * std::max<std::size_t>(parallel, 1)),
        budget(std::make_shared<ReplyBudget>(headers_.size(), p2p_policy().max_sync_memory_bytes,
                                             max_message_size_bytes())),
        done(headers_.size()),
        expected_prev(std::move(ancestor_hash)) {
    // Reserved whole: the checker reads kept blocks while more are added.
    out.blocks.reserve(headers.size());
    out.checks.resize(headers.size());
  }

  // The check of the block next in height order (under the lock); false
  // ends the download.
  bool check(std::size_t i, FetchedBlock fetched) {
    const HeaderSyncEntry& header = headers[i];
    // Only a request's own failure may be no fault of the peer's.
    out.error_by_peer = fetched.block.has_value() || fetched.by_peer;
    if (fetched.over_cap) {
      out.capped = true;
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
  const std::vector<HeaderSyncEntry>& headers;  // the caller's, alive until every worker has ended
  SyncPace& pace;                               // the caller's too
  const std::size_t ahead;  // blocks started and not yet checked, at most, besides those pending
  const std::shared_ptr<ReplyBudget> budget;

  std::mutex mutex;
  std::size_t next_start = 0;
  std::size_t next_check = 0;
  std::size_t pending = 0;  // small replies the workers hold, not yet decoded
  std::vector<std::optional<FetchedBlock>> done;  // fetched, waiting for their turn
  bool stopped = false;
  std::exception_ptr failure;
  std::size_t workers = 0;
  std::size_t checked = 0;  // kept blocks given their block-alone checks
  bool checking = false;    // the checker is running
  Waiters room;      // workers waiting for the checks to catch up
  Waiters finished;  // the download, waiting for its last worker and the checker
  Download out;
  std::string expected_prev;
};

// Kept blocks waiting for their checks that start the checker: one start
// (a hand-off to the blocking pool) per batch, not per block.
constexpr std::size_t kCheckBatch = 64;

// Signed inputs below which a batch is checked on the calling thread: a
// signature check is the costly part, and waking every core for a batch of
// coinbase-only blocks (microseconds each) costs more than it saves.
constexpr std::size_t kParallelCheckInputs = 64;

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

// The block-alone checks (signatures, ids, merkle root) of the kept blocks,
// batch after batch, on every core from one job of the blocking pool, while
// the download goes on: fork choice then only reuses them. The job ends once
// it has caught up; kCheckBatch more kept blocks start it again, and the
// download checks what is left when its workers have ended. Nothing more is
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
          if (run->workers == 0) woken = run->finished.take();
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

// Keeps a fetched block (or the failure of its request) for its turn, and
// checks every block then next in height order.
void settle(const std::shared_ptr<DownloadRun>& run, std::size_t i, std::optional<FetchedBlock> fetched,
            std::exception_ptr failure, bool was_pending) {
  Waiters::Woken woken;
  bool start_checker = false;
  bool stopped = false;
  {
    const std::lock_guard lock(run->mutex);
    if (was_pending) --run->pending;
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

// Decodes a pending reply and settles it.
void settle_pending(const std::shared_ptr<DownloadRun>& run, std::optional<PendingReply>& pending) {
  if (!pending) return;
  PendingReply reply = std::move(*pending);
  pending.reset();
  std::optional<FetchedBlock> fetched;
  std::exception_ptr failure;
  try {
    fetched.emplace();
    fetched->read = true;
    fetched->bytes = reply.payload.size();
    decode_fetched(*fetched, reply.payload);
  } catch (...) {
    fetched.reset();
    failure = std::current_exception();
  }
  settle(run, reply.index, std::move(fetched), failure, true);
}

// One worker: a request at a time, the last reply dealt with while the next
// one's answer is on its way.
asio::awaitable<void> download_worker(std::shared_ptr<DownloadRun> run) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<PendingReply> pending;
  for (;;) {
    std::size_t i = 0;
    std::shared_ptr<asio::steady_timer> wait;
    bool full = false;
    {
      const std::lock_guard lock(run->mutex);
      if (run->stopped || run->next_start == run->headers.size()) break;
      if (run->next_start - run->next_check - run->pending < run->ahead) {
        i = run->next_start++;
      } else if (pending) {
        full = true;
      } else {
        wait = run->room.add(executor);
      }
    }
    if (full) {
      // The pending block may be the one whose turn frees the room.
      settle_pending(run, pending);
      continue;
    }
    if (wait) {
      co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::string peer = run->peer;
    std::optional<std::string> hash = run->headers[i].hash;
    std::shared_ptr<ReplyBudget> budget = run->budget;
    std::optional<PendingReply> previous = std::move(pending);
    pending.reset();
    std::function<void()> while_waiting = [&run, &previous] { settle_pending(run, previous); };
    std::optional<FetchedBlock> fetched;
    std::exception_ptr failure;
    try {
      auto got = co_await fetch_block(std::move(peer), run->headers[i].height, std::move(hash), std::move(budget), i,
                                      std::move(while_waiting));
      if (auto* kept = std::get_if<PendingReply>(&got)) {
        pending = std::move(*kept);
        const std::lock_guard lock(run->mutex);
        ++run->pending;
      } else {
        fetched = std::move(std::get<FetchedBlock>(got));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // A request that ended before it was written left the last reply here.
    settle_pending(run, previous);
    if (!pending) settle(run, i, std::move(fetched), failure, false);
  }
  settle_pending(run, pending);
  Waiters::Woken woken;
  {
    const std::lock_guard lock(run->mutex);
    if (--run->workers == 0 && !run->checking) woken = run->finished.take();
  }
  Waiters::wake(woken);
}

// The blocks of `headers`, `parallel` requests in flight (each worker on a
// thread of its own, taken from the runtime's connection contexts), checked
// in height order: each matching its header, meeting its own proof of work
// and following the one before (the first follows `ancestor_hash`). The
// first failure in that order ends the download, as one request after
// another would. Stops, keeping what passed, at the first reply that the
// ones kept before it leave no room for within max_sync_memory_bytes
// (ReplyBudget: counted as the replies are read). Returns once every worker
// has ended.
asio::awaitable<Download> download_blocks(const std::string& peer, const std::vector<HeaderSyncEntry>& headers,
                                          std::string ancestor_hash, std::size_t parallel, SyncPace& pace) {
  Download empty;
  if (headers.empty()) co_return empty;
  auto run = std::make_shared<DownloadRun>(peer, headers, std::move(ancestor_hash), parallel, pace);
  const std::size_t workers = std::min(std::max<std::size_t>(parallel, 1), headers.size());
  run->workers = workers;
  for (std::size_t k = 0; k < workers; ++k) {
    asio::co_spawn(current_runtime().connection_executor(), download_worker(run), [run](std::exception_ptr error) {
      if (!error) return;
      // Only what escaped the worker's own handling (no memory for its
      // state): the download ends.
      Waiters::Woken woken;
      {
        const std::lock_guard lock(run->mutex);
        if (!run->failure) run->failure = error;
        run->stopped = true;
        if (--run->workers == 0 && !run->checking) woken = run->finished.take();
      }
      Waiters::wake(woken);
      run->budget->close();
    });
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> wait;
    {
      const std::lock_guard lock(run->mutex);
      if (run->workers == 0 && !run->checking) break;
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

}  // namespace

std::string format_sync_fields(const SyncResult& r) {
  return fmt::format(
      "peer_height={} local_before={} local_after={} adopted={} ancestor={} downloaded_blocks={} remote_work={} "
      "local_work_before={} local_work_after={}",
      r.peer_height, r.local_before, r.local_after, r.adopted ? "true" : "false", r.ancestor, r.downloaded_blocks,
      u128_to_string(r.remote_work), u128_to_string(r.local_work_before), u128_to_string(r.local_work_after));
}

namespace {

// The work of the local chain's blocks up to and including `height`.
u128 work_up_to(const Chain& chain, std::uint64_t height) {
  u128 work = 0;
  for (std::uint64_t h = 0; h <= height && h < chain.blocks.size(); ++h) {
    work = saturating_add(work, block_work(chain.blocks[h].header));
  }
  return work;
}

// The run; `penalty` is set when the kept blocks do not bear out the
// work their headers claimed.
asio::awaitable<Judged<SyncResult>> run_sync(std::string peer, std::string chain_path, std::string mempool_path,
                                             std::string orphans_path, SyncOptions options,
                                             std::optional<std::string>& penalty) {
  auto load = [chain_path] { return load_local_start(chain_path); };
  LocalStart start = co_await run_blocking(std::move(load));
  if (!start.chain) co_return other_failure("local chain load failed: " + start.chain.error().message);
  ChainHandle local = std::move(*start.chain);
  SyncResult result;
  result.local_before = local->blocks.size() - 1;
  result.local_work_before = local->cumulative_work;

  SyncPace pace;
  std::string to = peer;
  P2PMessage hello_message{HelloMessage{network_magic(), 1, result.local_before, std::nullopt}};
  FrameAdmission any;
  auto hello = co_await send_request(std::move(to), std::move(hello_message), kSocksConnectTimeoutMs, std::move(any),
                                     kSyncRequestRetry);
  if (!hello) {
    std::string text = "hello failed: " + hello.error().message;
    co_return is_peers_failure(hello.error()) ? peers_failure(std::move(text)) : other_failure(std::move(text));
  }
  if (auto slow = pace.delivered(hello->size())) co_return peers_failure(std::move(*slow));
  Result<std::uint64_t> reported = parse_helloack_response(*hello);
  if (!reported) co_return peers_failure(std::move(reported.error()));

  std::vector<std::string> locator = std::move(start.locator);
  Judged<HeaderRun> run = co_await collect_headers(peer, std::move(locator), *reported, pace);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (auto ancestor = verify_common_ancestor(*local, run->ancestor_hash, run->ancestor_height); !ancestor) {
    // Another genesis, or a chain that moved: no lie in itself.
    co_return other_failure(std::move(ancestor.error()));
  }

  const bool any_header = !run->headers.empty();
  result.peer_height = std::max(*reported, any_header ? run->headers.back().height : run->ancestor_height);
  result.remote_work = any_header ? run->headers.back().cumulative_work : result.local_work_before;
  result.local_after = result.local_before;
  result.local_work_after = result.local_work_before;
  result.ancestor = run->ancestor_height;
  if (!any_header || result.local_work_before >= result.remote_work) co_return result;

  // What the download needs of the local chain is checked; its memory goes
  // before the blocks arrive.
  const u128 ancestor_work = work_up_to(*local, run->ancestor_height);
  local.reset();
  std::string ancestor_hash = run->ancestor_hash;
  Download download =
      co_await download_blocks(peer, run->headers, std::move(ancestor_hash), options.parallel_downloads, pace);
  // An honest peer's claims are its blocks' work to the unit (the same sum
  // over the same headers): more than that is a lie that bought a download,
  // however the run ends.
  if (!download.blocks.empty()) {
    const HeaderSyncEntry& last = run->headers[download.blocks.size() - 1];
    const u128 delivered = saturating_add(ancestor_work, download.delivered_work);
    if (last.cumulative_work > delivered) {
      penalty = fmt::format("sync blocks do not deliver the claimed work: height={} claimed={} delivered={}",
                            last.height, u128_to_string(last.cumulative_work), u128_to_string(delivered));
    }
  }
  if (download.error) co_return std::unexpected(Failure{std::move(*download.error), download.error_by_peer});
  if (download.capped) {
    // A part is worth taking only when it outweighs our chain by its claim;
    // fork choice then weighs its real work.
    const std::size_t kept = download.blocks.size();
    if (kept == 0 || run->headers[kept - 1].cumulative_work <= result.local_work_before) {
      co_return other_failure(fmt::format(
          "sync branch refused: the blocks up to height={} need more than max_sync_memory_bytes={} and do not "
          "outweigh the local chain",
          run->headers[kept].height, p2p_policy().max_sync_memory_bytes));
    }
  }
  run->headers.clear();
  result.downloaded_blocks = download.blocks.size();

  auto adopt = [chain_path, mempool_path, orphans_path, branch = std::move(download.blocks),
                checks = std::move(download.checks)]() mutable {
    return adopt_branch(chain_path, mempool_path, orphans_path, std::move(branch), checks);
  };
  Result<Adoption> adoption = co_await run_blocking(std::move(adopt));
  if (!adoption) co_return other_failure(std::move(adoption.error()));
  // Blocks that match their headers and still make no valid branch.
  if (adoption->refused) co_return peers_failure(std::move(*adoption->refused));
  if (adoption->adopted) {
    result.adopted = true;
    result.ancestor = adoption->fork_height;
    result.local_after = adoption->tip_height;
    result.local_work_after = adoption->work;
  }
  co_return result;
}

}  // namespace

asio::awaitable<SyncVerdict> sync_with_peer_judged(std::string peer, std::string chain_path, std::string mempool_path,
                                                   std::string orphans_path, SyncOptions options) {
  SyncVerdict verdict;
  Judged<SyncResult> judged = co_await run_sync(std::move(peer), std::move(chain_path), std::move(mempool_path),
                                                std::move(orphans_path), options, verdict.penalty);
  if (judged) {
    verdict.outcome = std::move(*judged);
  } else {
    verdict.outcome = std::unexpected(std::move(judged.error().text));
    verdict.failed_by_peer = judged.error().by_peer;
  }
  co_return verdict;
}

asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path, std::string mempool_path,
                                                   std::string orphans_path, SyncOptions options) {
  SyncVerdict verdict = co_await sync_with_peer_judged(std::move(peer), std::move(chain_path), std::move(mempool_path),
                                                       std::move(orphans_path), options);
  co_return std::move(verdict.outcome);
}

asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path, std::string mempool_path,
                                                   std::string orphans_path) {
  co_return co_await sync_with_peer(std::move(peer), std::move(chain_path), std::move(mempool_path),
                                    std::move(orphans_path), SyncOptions{});
}

}  // namespace qeln::p2p
