/*
 * Takes a pushed transaction to the mempool in one or two jobs on the blocking pool. The first
 * decodes it, checks it against the chain and claims signature work from the sender's budget; if
 * the claim is granted at once, or the signatures verified earlier, it goes straight on to
 * admission. A claim that must queue returns to the coroutine, which sleeps between retries
 * without holding a pool thread, then starts a second job that repeats the chain checks. Both
 * routes end in check_and_admit, which alone changes the mempool file.
 */
#include "p2p/inbound_tx.h"

#include <fmt/core.h>

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/clock.h"
#include "ledger/mempool.h"
#include "ledger/text.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/console.h"
#include "p2p/settings.h"
#include "p2p/signature_budget.h"
#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;

namespace {

using Score = TxServed::Score;
using Claim = SignatureBudget::Claim;

TxServed rewarded(const P2PMessage& ack) { return TxServed{ack, Score::reward, {}}; }
TxServed penalized(const P2PMessage& ack, std::string reason) { return TxServed{ack, Score::penalty, std::move(reason)}; }
TxServed unscored(const P2PMessage& ack) { return TxServed{ack, Score::none, {}}; }

// The height is that of the last block, so 5 blocks give 4. An empty chain uses start_height like
// a failed load, which keeps the unsigned subtraction from wrapping.
P2PMessage ack_on(const IoResult<ChainHandle>& chain, std::uint64_t start_height) {
  const std::uint64_t height = chain && !(*chain)->blocks.empty() ? (*chain)->blocks.size() - 1 : start_height;
  return P2PMessage{HelloAckMessage{network_magic(), 1, height, std::nullopt}};
}

// A transaction that passed every check but its signatures, with its reply.
struct Candidate {
  Transaction tx;
  std::string txid;
  std::uint64_t bytes = 0;  // of its text
  P2PMessage ack;
};

// Its claim on the budget, waiting for its turn.
struct Waiting {
  Candidate candidate;
  Claim claim;
};

// The callers pass the block count, the height the next block would get: with 5 blocks, heights 0
// to 4 are taken and the spend is judged at 5.
TxValidationContext rules_at(std::uint64_t spend_height) { return TxValidationContext{true, spend_height, 2, false}; }

// Every check but the signatures, on `chain`: none when they pass.
std::optional<TxServed> check_before_signatures(const InboundPeer& ctx, const Candidate& candidate,
                                                const IoResult<ChainHandle>& chain) {
  const Transaction& tx = candidate.tx;
  // Must come before the chain is dereferenced below. A failed load is this node's trouble, so the
  // sender gets its ack without a score.
  if (!chain) {
    print_err_line("tx chain load failed: " + chain.error().message);
    return unscored(candidate.ack);
  }
  if (tx.inputs.empty()) return penalized(candidate.ack, "tx has no input");
  for (const TxInput& input : tx.inputs) {
    if (input.public_key.empty()) return penalized(candidate.ack, "tx missing public_key");
  }
  const Chain& c = **chain;
  if (auto valid = validate_tx_before_signatures(tx, c.utxos, rules_at(c.blocks.size())); !valid) {
    // Only the missing-output error escapes the penalty, and only with the policy on; otherwise it
    // falls through to the penalty like the rest.
    if (is_missing_utxo_error(valid.error()) && reject_orphan_txs_enabled()) {
      print_peer_line(ConsoleStream::err, ctx.peer, "tx orphan rejected by policy",
                      fmt::format("tx orphan rejected by policy | peer={} details={}", ctx.peer,
                                  escape_for_display(valid.error())));
      return unscored(candidate.ack);
    }
    return penalized(candidate.ack, "tx utxo validation failed: " + valid.error());
  }
  return std::nullopt;
}

TxServed not_checked(const P2PMessage& ack, const SignatureOffer& offer) {
  TxServed served = penalized(ack, fmt::format("tx over the signature check budget: checks={} per_second={}",
                                               offer.checks, offer.per_second));
  served.reply.reset();
  return served;
}

// Its signatures (none when `claim` is empty: they verified before), then
// the pool; what the budget paid and learnt is settled with the claim.
TxServed check_and_admit(const InboundPeer& ctx, Candidate candidate, const Chain& chain, Claim* claim) {
  const Transaction& tx = candidate.tx;
  const std::uint64_t spend_height = chain.blocks.size();
  const TxChecks checked = claim != nullptr ? check_signatures_once(tx) : checks_verified_before(tx);
  // Taken while `tx` still refers to a whole transaction: the admission below moves candidate.tx
  // away, and settle needs the keys after that.
  const std::vector<std::string> keys = checked_keys(tx, checked);
  auto settle = [&](bool pooled) {
    if (claim != nullptr) claim->settle(checked.verified, keys, pooled);
  };
  if (auto valid = validate_tx_against_utxos(tx, chain.utxos, rules_at(spend_height), &checked); !valid) {
    settle(false);
    return penalized(candidate.ack, "tx utxo validation failed: " + valid.error());
  }
  SignatureBudget budget = ctx.signatures;
  // Recorded before the pool decides, so a transaction the pool turns away can be pushed again
  // without a new claim or verification.
  budget.remember_verified(candidate.txid);

  Result<std::string> admitted = std::unexpected(std::string());
  bool pooled = false;
  SharedMempool mempool = ctx.mempool;
  const IoStatus stored = mempool.update_from_file(ctx.mempool_path, [&](Mempool& pool) {
    admitted = add_to_mempool(pool, std::move(candidate.tx), chain.utxos, spend_height, unix_now(), checked);
    // A transaction the pool already holds counts as pooled for the budget even when this
    // admission is refused.
    pooled = admitted.has_value() || pool.transactions.contains(candidate.txid);
    return admitted.has_value();
  });
  settle(pooled);
  if (!admitted) return penalized(candidate.ack, "tx mempool reject: " + admitted.error());
  if (!stored) print_err_line("mempool save failed: " + stored.error().message);
  return rewarded(candidate.ack);
}

// On the blocking pool: the answer, or the candidate waiting for its turn.
std::variant<TxServed, Waiting> first_look(const InboundPeer& ctx, const TxMessage& request) {
  const IoResult<ChainHandle> chain = load_verified_chain(ctx.chains, ctx.chain_path);
  // Built before decoding so that a parse failure also gets an ack. The txid is only the sender's
  // word until decode_tx has matched it.
  Candidate candidate{{}, request.txid, request.data ? request.data->size() : 0, ack_on(chain, ctx.start_height)};
  auto tx = decode_tx(request);
  if (!tx) return penalized(candidate.ack, "tx parse failed: " + tx.error());
  candidate.tx = std::move(*tx);
  // Passing also proves that the chain loaded, which the dereferences below rely on.
  if (auto refused = check_before_signatures(ctx, candidate, chain)) return std::move(*refused);

  SignatureBudget budget = ctx.signatures;
  if (budget.verified_before(candidate.txid)) return check_and_admit(ctx, std::move(candidate), **chain, nullptr);
  Claim claim = budget.claim(signature_offer(candidate.tx, ctx.peer, signature_checks_per_second(ctx.shared_address),
                                             candidate.bytes));
  switch (claim.status()) {
    case Claim::Status::taken: return check_and_admit(ctx, std::move(candidate), **chain, &claim);
    case Claim::Status::refused: return not_checked(candidate.ack, claim.offer());
    case Claim::Status::waiting: break;
  }
  return Waiting{std::move(candidate), std::move(claim)};
}

// On the blocking pool, its turn come: the checks again on the chain as it
// is now, then its signatures.
TxServed after_wait(const InboundPeer& ctx, Waiting waiting) {
  // Blocks may have arrived during the wait, spending the inputs or raising the spend height, so
  // the first job's result no longer counts.
  const IoResult<ChainHandle> chain = load_verified_chain(ctx.chains, ctx.chain_path);
  if (auto refused = check_before_signatures(ctx, waiting.candidate, chain)) return std::move(*refused);
  return check_and_admit(ctx, std::move(waiting.candidate), **chain, &waiting.claim);
}

}  // namespace

asio::awaitable<TxServed> serve_tx_request(const InboundPeer& ctx, TxMessage request) {
  auto look = [ctx, request = std::move(request)] { return first_look(ctx, request); };
  std::variant<TxServed, Waiting> first = co_await run_blocking(std::move(look));
  if (auto* served = std::get_if<TxServed>(&first)) co_return std::move(*served);

  // Shared by the coroutine and the second job. That job's lambda is not mutable, yet can move the
  // content out, since a const shared_ptr still points to a non-const object.
  auto waiting = std::make_shared<Waiting>(std::move(std::get<Waiting>(first)));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Leaves the loop once the claim is taken or refused. A timer error arrives as a value that is
  // dropped, so a sleep cut short leads to another retry instead of an exception.
  while (waiting->claim.retry() == Claim::Status::waiting) {
    pause.expires_at(waiting->claim.retry_at());
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (waiting->claim.status() != Claim::Status::taken) {
    co_return not_checked(waiting->candidate.ack, waiting->claim.offer());
  }
  auto finish = [ctx, waiting] { return after_wait(ctx, std::move(*waiting)); };
  co_return co_await run_blocking(std::move(finish));
}

}  // namespace qeln::p2p
