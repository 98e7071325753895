#include "p2p/sync.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "ledger/hex.h"
#include "ledger/fork_choice.h"
#include "ledger/mempool.h"
#include "ledger/verified_chain.h"
#include "p2p/fan_out.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/settings.h"
#include "p2p/shared_mempool.h"
#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;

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
};

// Fork choice on a fresh load under the chain and mempool files' locks, then
// the writes of an adopted branch. A mempool file that cannot be read (it is
// not missing and not merely unparsable, which is set aside) is left as it
// is: the displaced transactions then go nowhere rather than over it.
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
  if (outcome.kind == ForkChoiceOutcome::Kind::rejected) return std::unexpected(outcome.message);
  if (!outcome.adopted()) return Adoption{};

  if (auto saved = save_chain(chain, chain_path); !saved) {
    return std::unexpected("chain save failed: " + saved.error().message);
  }
  if (pool_writable) {
    if (auto saved = save_mempool(pool, mempool_path); !saved) {
      return std::unexpected("mempool save failed: " + saved.error().message);
    }
  }
  auto imported = import_connectable_orphans(chain, orphans_path);
  if (!imported) return std::unexpected(imported.error());
  if (*imported > 0) {
    if (auto saved = save_chain(chain, chain_path); !saved) {
      return std::unexpected("chain save failed after orphan import: " + saved.error().message);
    }
  }
  return Adoption{true, outcome.fork_height, chain.blocks.size() - 1, chain.cumulative_work};
}

// The hash each header names must meet the difficulty it names: a page of
// made-up heavy headers ends here, before any block is asked for (the block
// itself must then have that very hash).
Status check_headers_pow(const std::vector<HeaderSyncEntry>& headers) {
  for (const HeaderSyncEntry& h : headers) {
    auto bytes = h.hash.size() == 64 ? hex_decode(h.hash) : Result<std::vector<std::uint8_t>>();
    Hash32 hash{};
    const bool readable = bytes && bytes->size() == hash.size();
    if (readable) std::copy(bytes->begin(), bytes->end(), hash.begin());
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

// Pages from the fork point of `locator` until one is not full, or the
// run's cap is reached.
asio::awaitable<Result<HeaderRun>> collect_headers(const std::string& peer, std::vector<std::string> locator) {
  HeaderRun run;
  for (;;) {
    std::string to = peer;
    auto reply = co_await request_headers(std::move(to), std::move(locator), kSyncPageHeaders);
    if (!reply) co_return std::unexpected("getheaders failed: " + reply.error().message);
    auto check = [text = std::move(*reply)] { return parse_headers_response(text); };
    Result<HeadersPage> page = co_await run_blocking(std::move(check));
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (auto pow = check_headers_pow(page->headers); !pow) co_return std::unexpected(std::move(pow.error()));
    if (run.headers.empty()) {
      run.ancestor_hash = page->common_ancestor_hash;
      run.ancestor_height = page->common_ancestor_height;
    } else {
      const HeaderSyncEntry& last = run.headers.back();
      if (page->common_ancestor_hash != last.hash || page->common_ancestor_height != last.height) {
        co_return std::unexpected(fmt::format("headers paging ancestor mismatch: expected {}@{} got {}@{}", last.hash,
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

// One block reply, decoded and given its block-alone checks where it
// arrived: the signatures are checked while later blocks are on their way,
// and fork choice reuses the verdicts instead of making them again.
struct FetchedBlock {
  Result<Block> block;
  BlockChecks checks;
  std::string hash;
  std::size_t bytes = 0;
};

// Replies this small, of blocks with this few inputs, are handled on the
// I/O thread that read them; larger ones go to the blocking pool, where a
// long parse or many signatures hold no I/O thread.
constexpr std::size_t kInlineDecodeBytes = 256 * 1024;
constexpr std::size_t kInlineCheckInputs = 16;

std::size_t input_count(const Block& block) {
  std::size_t inputs = 0;
  for (const Transaction& tx : block.transactions) inputs += tx.inputs.size();
  return inputs;
}

void check_fetched(FetchedBlock& out) {
  if (!out.block) return;
  out.checks = check_block_alone(*out.block);
  out.hash = to_hex(out.checks.header_hash);
}

asio::awaitable<FetchedBlock> fetch_block(std::string peer, std::uint64_t height, std::optional<std::string> hash) {
  FetchedBlock out;
  auto reply = co_await request_block(std::move(peer), height, std::move(hash));
  if (!reply) {
    out.block = std::unexpected(fmt::format("getblock failed at height {}: {}", height, reply.error().message));
    co_return out;
  }
  out.bytes = reply->size();
  if (out.bytes < kInlineDecodeBytes) out.block = decode_block_response(*reply);
  if (out.bytes < kInlineDecodeBytes && (!out.block || input_count(*out.block) <= kInlineCheckInputs)) {
    check_fetched(out);
    co_return out;
  }
  auto work = [text = std::move(*reply), decoded = std::move(out)]() mutable {
    if (decoded.bytes >= kInlineDecodeBytes) decoded.block = decode_block_response(text);
    check_fetched(decoded);
    return std::move(decoded);
  };
  co_return co_await run_blocking(std::move(work));
}

struct Download {
  std::vector<Block> blocks;  // the blocks kept, in height order
  std::vector<BlockChecks> checks;  // check_block_alone of each kept block
  std::optional<std::string> error;
  bool capped = false;  // stopped at max_sync_memory_bytes
};

// The blocks of `headers`, several requests in flight, checked in height
// order: each matching its header, meeting its own proof of work and
// following the one before (the first follows `ancestor_hash`). The first
// failure in that order ends the download, as one request after another
// would. Stops, keeping what passed, before the kept replies would pass
// max_sync_memory_bytes.
asio::awaitable<Download> download_blocks(const std::string& peer, const std::vector<HeaderSyncEntry>& headers,
                                          std::string ancestor_hash, std::size_t parallel) {
  Download out;
  out.blocks.reserve(headers.size());
  out.checks.reserve(headers.size());
  std::string expected_prev = std::move(ancestor_hash);
  const std::uint64_t cap = p2p_policy().max_sync_memory_bytes;
  std::uint64_t held = 0;
  auto start = [&peer, &headers](std::size_t i) {
    std::optional<std::string> hash = headers[i].hash;
    return fetch_block(peer, headers[i].height, std::move(hash));
  };
  auto check = [&](std::size_t i, FetchedBlock fetched) {
    const HeaderSyncEntry& header = headers[i];
    if (!fetched.block) {
      out.error = std::move(fetched.block.error());
    } else if (fetched.hash != header.hash) {
      out.error = fmt::format("downloaded block hash mismatch at height={}: expected={} got={}", header.height,
                              header.hash, fetched.hash);
    } else if (!meets_pow(fetched.block->header, fetched.checks.header_hash)) {
      out.error = fmt::format("downloaded block proof of work invalid at height={}: difficulty={} hash={}",
                              header.height, fetched.block->header.difficulty, fetched.hash);
    } else if (fetched.block->header.prev_hash != expected_prev) {
      out.error = fmt::format("downloaded branch prev_hash mismatch at height={}: expected={} got={}",
                              header.height, expected_prev, fetched.block->header.prev_hash);
    } else if (fetched.bytes > cap - std::min(held, cap)) {
      out.capped = true;
    } else {
      held += fetched.bytes;
      expected_prev = std::move(fetched.hash);
      out.blocks.push_back(std::move(*fetched.block));
      out.checks.push_back(std::move(fetched.checks));
      return true;
    }
    return false;
  };
  // Twice the requests in flight may wait to be checked: the next blocks are
  // on their way while one slow reply holds up the order.
  const FanOutLimits limits{parallel, 2 * parallel};
  co_await fan_out_in_order(headers.size(), limits, std::move(start), std::move(check));
  co_return out;
}

}  // namespace

std::string format_sync_fields(const SyncResult& r) {
  return fmt::format(
      "peer_height={} local_before={} local_after={} adopted={} ancestor={} downloaded_blocks={} remote_work={} "
      "local_work_before={} local_work_after={}",
      r.peer_height, r.local_before, r.local_after, r.adopted ? "true" : "false", r.ancestor, r.downloaded_blocks,
      u128_to_string(r.remote_work), u128_to_string(r.local_work_before), u128_to_string(r.local_work_after));
}

asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path, std::string mempool_path,
                                                   std::string orphans_path) {
  co_return co_await sync_with_peer(std::move(peer), std::move(chain_path), std::move(mempool_path),
                                    std::move(orphans_path), SyncOptions{});
}

asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path, std::string mempool_path,
                                                   std::string orphans_path, SyncOptions options) {
  auto load = [chain_path] { return load_local_start(chain_path); };
  LocalStart start = co_await run_blocking(std::move(load));
  if (!start.chain) co_return std::unexpected("local chain load failed: " + start.chain.error().message);
  ChainHandle local = std::move(*start.chain);
  SyncResult result;
  result.local_before = local->blocks.size() - 1;
  result.local_work_before = local->cumulative_work;

  std::string to = peer;
  std::optional<std::string> no_listen_addr;
  auto hello = co_await request_hello(std::move(to), result.local_before, std::move(no_listen_addr));
  if (!hello) co_return std::unexpected("hello failed: " + hello.error().message);
  Result<std::uint64_t> reported = parse_helloack_response(*hello);
  if (!reported) co_return std::unexpected(std::move(reported.error()));

  std::vector<std::string> locator = std::move(start.locator);
  Result<HeaderRun> run = co_await collect_headers(peer, std::move(locator));
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (auto ancestor = verify_common_ancestor(*local, run->ancestor_hash, run->ancestor_height); !ancestor) {
    co_return std::unexpected(std::move(ancestor.error()));
  }

  const bool any = !run->headers.empty();
  result.peer_height = std::max(*reported, any ? run->headers.back().height : run->ancestor_height);
  result.remote_work = any ? run->headers.back().cumulative_work : result.local_work_before;
  result.local_after = result.local_before;
  result.local_work_after = result.local_work_before;
  result.ancestor = run->ancestor_height;
  if (!any || result.local_work_before >= result.remote_work) co_return result;

  // What the download needs of the local chain is checked; its memory goes
  // before the blocks arrive.
  local.reset();
  std::string ancestor_hash = run->ancestor_hash;
  Download download = co_await download_blocks(peer, run->headers, std::move(ancestor_hash), options.parallel_downloads);
  if (download.error) co_return std::unexpected(std::move(*download.error));
  if (download.capped) {
    // A part is worth taking only when it outweighs our chain by its claim;
    // fork choice then weighs its real work.
    const std::size_t kept = download.blocks.size();
    if (kept == 0 || run->headers[kept - 1].cumulative_work <= result.local_work_before) {
      co_return std::unexpected(fmt::format(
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
  if (!adoption) co_return std::unexpected(std::move(adoption.error()));
  if (adoption->adopted) {
    result.adopted = true;
    result.ancestor = adoption->fork_height;
    result.local_after = adoption->tip_height;
    result.local_work_after = adoption->work;
  }
  co_return result;
}

}  // namespace qeln::p2p
