/*
 * Takes the text of a transaction built elsewhere, puts it into the mempool and hands it on to the
 * known peers. submit_transaction works in order: parse, take the locks, load the chain, validate,
 * pool, save, then load the peer list. Each failure returns at once with an error body and no
 * relay_peers, which handle_submit_tx reads as nothing to relay.
 */
#include "rpc/submit_routes.h"

#include <fmt/core.h>

#include <array>

#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/text.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/known_peers.h"
#include "p2p/relay.h"
#include "p2p/shared_mempool.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"
#include "rpc/state_update.h"

namespace qeln {
namespace {

struct AcceptedReply {
  std::string_view status = "accepted";
  std::string_view txid;
  std::uint64_t fee = 0;
  std::uint64_t mempool_size = 0;
};
constexpr auto describe(json::Tag<AcceptedReply>) {
  using R = AcceptedReply;
  return json::record<R>("AcceptedReply", json::field("status", &R::status), json::field("txid", &R::txid),
                         json::field("fee", &R::fee), json::field("mempool_size", &R::mempool_size));
}

}  // namespace

SubmittedTx submit_transaction(const VerifiedChains& chains, const std::string& chain_path,
                               const std::string& mempool_path, const std::string& known_peers_path,
                               std::string_view body_text) {
  return submit_transaction(chains, chain_path, *p2p::make_mempool_file(mempool_path), known_peers_path, body_text);
}

SubmittedTx submit_transaction(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                               const std::string& known_peers_path, std::string_view body_text) {
  SubmittedTx out;
  auto parsed = parse_transaction_json(body_text);
  if (!parsed) {
    out.reply = error_details_body("invalid transaction json", parsed.error());
    return out;
  }
  out.tx = std::move(*parsed);
  // Computed before the locks, as it needs only the transaction. The string must stay alive until
  // the reply is built, since AcceptedReply holds just a view of it.
  const std::string txid = compute_txid_hex(out.tx);

  std::size_t pool_size = 0;
  std::uint64_t fee = 0;
  {
    // Held from the chain load to the save, so validation and pooling work against one state of
    // both files. The block ends before the peer list is read, which needs neither lock.
    const ChainPoolLocks locks(chain_path, mempool.path().string());
    const auto chain = load_verified_chain(chains, chain_path);
    if (!chain) {
      out.reply = error_details_body("chain load failed", chain.error().message);
      return out;
    }
    // The height of the next block, not of the tip: with blocks 0 to 99 this is 100.
    const std::uint64_t height = (*chain)->blocks.size();
    const TxValidationContext rules{true, height, 2, false};
    const auto checked = validate_tx_against_utxos(out.tx, (*chain)->utxos, rules);
    if (!checked) {
      out.reply = error_details_body("transaction validation failed", checked.error());
      return out;
    }
    fee = *checked;
    auto update = mempool.begin();
    if (!update) {
      out.reply = error_details_body(kMempoolLoadFailed, update.error().message);
      return out;
    }
    if (auto added = add_to_mempool(update->pool(), out.tx, (*chain)->utxos, height); !added) {
      out.reply = error_details_body("mempool rejected transaction", added.error());
      return out;
    }
    // Acceptance is reported only once this succeeds; on failure the reply is an error and no
    // peers are named.
    if (auto saved = update->save(); !saved) {
      out.reply = error_details_body("mempool save failed", saved.error().message);
      return out;
    }
    pool_size = update->pool().transactions.size();
  }

  out.reply = json::to_json(AcceptedReply{.txid = txid, .fee = fee, .mempool_size = pool_size});
  // A list that does not load leaves relay_peers unset: the transaction stays pooled and the reply
  // still says accepted, but no relay is started.
  if (auto peers = p2p::load_known_peers(known_peers_path)) out.relay_peers = std::move(*peers);
  return out;
}

std::string handle_submit_tx(const VerifiedChains& chains, const std::string& chain_path,
                             const std::string& mempool_path, const std::string& known_peers_path,
                             std::string_view body_text) {
  return handle_submit_tx(chains, chain_path, *p2p::make_mempool_file(mempool_path), known_peers_path, body_text);
}

std::string handle_submit_tx(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                             const std::string& known_peers_path, std::string_view body_text) {
  SubmittedTx submitted = submit_transaction(chains, chain_path, mempool, known_peers_path, body_text);
  // Tests whether the list was set, not whether it has entries: an empty list still starts the
  // task.
  if (submitted.relay_peers) p2p::spawn_transaction_relay(std::move(*submitted.relay_peers), std::move(submitted.tx));
  return std::move(submitted.reply);
}

namespace {

const std::array<Route, 1> kSubmitRoutes = {{
    {.method = http::verb::post, .path = "/submit-tx", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       // The configured list is the node's only peer list.
       return handle_submit_tx(in.context.chains, in.context.chain_path, *mempool_file_of(in.context),
                               in.context.known_peers_path, utf8_lossy(in.body.view()));
     },
     .reads_body = true},
}};

}  // namespace

std::span<const Route> submit_routes() { return kSubmitRoutes; }

}  // namespace qeln
