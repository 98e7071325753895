#include "p2p/sync.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/hex.h"
#include "ledger/verified_chain.h"
#include "p2p/adoption.h"
#include "p2p/deadline.h"
#include "p2p/download.h"
#include "p2p/header_sync.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/settings.h"
#include "p2p/sync_run.h"
#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;

std::string format_sync_fields(const SyncResult& r) {
  return fmt::format(
      "peer_height={} local_before={} local_after={} adopted={} ancestor={} downloaded_blocks={} remote_work={} "
      "local_work_before={} local_work_after={}",
      r.peer_height, r.local_before, r.local_after, r.adopted ? "true" : "false", r.ancestor, r.downloaded_blocks,
      u128_to_string(r.remote_work), u128_to_string(r.local_work_before), u128_to_string(r.local_work_after));
}

namespace {

struct LocalStart {
  IoResult<ChainHandle> chain;
  std::vector<std::string> locator;
};

LocalStart load_local_start(const VerifiedChains& chains, const std::string& chain_path) {
  LocalStart start{load_verified_chain(chains, chain_path), {}};
  if (start.chain) start.locator = build_block_locator(**start.chain);
  return start;
}

// The work of the local chain's blocks up to and including `height`. The
// ancestor is mostly near the tip: the blocks above it are taken off the
// chain's total (exact while that total has not saturated).
u128 work_up_to(const Chain& chain, std::uint64_t height) {
  const std::uint64_t size = chain.blocks.size();
  if (height + 1 >= size) return chain.cumulative_work;
  if (chain.cumulative_work < U128_MAX && size - 1 - height < height) {
    u128 above = 0;
    for (std::uint64_t h = height + 1; h < size; ++h) above = saturating_add(above, block_work(chain.blocks[h].header));
    return chain.cumulative_work - above;
  }
  u128 work = 0;
  for (std::uint64_t h = 0; h <= height; ++h) work = saturating_add(work, block_work(chain.blocks[h].header));
  return work;
}

// The work one header names: its difficulty and the extra zero bits of its
// hash, as its block's would be (check_headers_pow has read the hash).
u128 named_work(const HeaderSyncEntry& entry) {
  Hash32 hash{};
  (void)hex_decode_exact(entry.hash, hash);
  BlockHeader header;
  header.difficulty = entry.difficulty;
  return block_work(header, hash);
}

// The first header whose claim exceeds the ancestor's work plus the work
// the headers up to it name: honest claims are exactly that sum.
std::optional<std::string> overclaim(const std::vector<HeaderSyncEntry>& headers, u128 ancestor_work) {
  u128 given = ancestor_work;
  for (const HeaderSyncEntry& h : headers) {
    given = saturating_add(given, named_work(h));
    if (h.cumulative_work > given) {
      return fmt::format("headers claim more work than their difficulties give: height={} claimed={} given={}",
                         h.height, u128_to_string(h.cumulative_work), u128_to_string(given));
    }
  }
  return std::nullopt;
}

// The run; `penalty` is set when the headers claim more work than they
// name, or the kept blocks do not bear out the work their headers claimed.
asio::awaitable<Judged<SyncResult>> run_sync(std::string peer, std::string chain_path, std::string mempool_path,
                                             std::string orphans_path, SyncOptions options,
                                             std::optional<std::string>& penalty) {
  const VerifiedChains chains = options.chains ? *options.chains : VerifiedChains();
  auto load = [chains, chain_path] { return load_local_start(chains, chain_path); };
  LocalStart start = co_await run_blocking(std::move(load));
  if (!start.chain) co_return other_failure("local chain load failed: " + start.chain.error().message);
  ChainHandle local = std::move(*start.chain);
  SyncResult result;
  result.local_before = local->blocks.size() - 1;
  result.local_work_before = local->cumulative_work;

  const bool turned = options.turn.count() > 0;
  const SteadyTime until = turned ? deadline_after(options.turn.count()) : SteadyTime::max();
  // Half the turn for header pages at most, the rest for their blocks.
  const SteadyTime pages_until = turned ? deadline_after(options.turn.count() / 2) : SteadyTime::max();
  SyncPace pace;
  std::string to = peer;
  P2PMessage hello_message{HelloMessage{network_magic(), 1, result.local_before, std::nullopt}};
  std::string what = "hello";
  Judged<std::string> hello =
      co_await sync_request(std::move(to), std::move(hello_message), std::move(what), pace, until);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  Result<std::uint64_t> reported = parse_helloack_response(*hello);
  if (!reported) co_return peers_failure(std::move(reported.error()));

  std::vector<std::string> locator = std::move(start.locator);
  Judged<HeaderRun> run = co_await collect_headers(peer, std::move(locator), *reported, pace, until, pages_until);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (auto ancestor = verify_common_ancestor(*local, run->ancestor_hash, run->ancestor_height); !ancestor) {
    // Another genesis, or a chain that moved: no lie in itself.
    co_return other_failure(std::move(ancestor.error()));
  }
  // A lie about the work is caught before it buys a download.
  const u128 ancestor_work = run->headers.empty() ? 0 : work_up_to(*local, run->ancestor_height);
  if (auto lie = overclaim(run->headers, ancestor_work)) {
    penalty = *lie;
    co_return peers_failure(std::move(*lie));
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
  local.reset();
  std::string ancestor_hash = run->ancestor_hash;
  const DownloadLimits limits{options.parallel_downloads, reply_turn_wait(peer), until};
  Download download = co_await download_blocks(peer, run->headers, std::move(ancestor_hash), limits, pace);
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
  if (download.capped || download.out_of_time) {
    // A part is worth taking only when it outweighs our chain by its claim;
    // fork choice then weighs its real work.
    const std::size_t kept = download.blocks.size();
    if (kept == 0 || run->headers[kept - 1].cumulative_work <= result.local_work_before) {
      if (download.out_of_time) {
        co_return other_failure(
            fmt::format("sync turn over after {} ms at height={}: the blocks kept do not outweigh the local chain",
                        options.turn.count(), run->headers[kept].height));
      }
      co_return other_failure(fmt::format(
          "sync branch refused: the blocks up to height={} need more than max_sync_memory_bytes={} and do not "
          "outweigh the local chain",
          run->headers[kept].height, p2p_policy().max_sync_memory_bytes));
    }
  }
  run->headers.clear();
  result.downloaded_blocks = download.blocks.size();

  auto adopt = [chains, chain_path, mempool_path, orphans_path, branch = std::move(download.blocks),
                checks = std::move(download.checks)]() mutable {
    return adopt_branch(chains, chain_path, mempool_path, orphans_path, std::move(branch), checks);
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
