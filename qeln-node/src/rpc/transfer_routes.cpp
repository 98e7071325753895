/*
 * Builds, signs and pools a payment with a private key taken from the request or from a profile
 * session. Both handlers end in create_signed_transfer, which holds the chain and mempool locks
 * while it picks outputs that no pooled transaction spends, adds any change, signs and saves the
 * pool. From coins_to_base_units on, amounts are whole base units, and sums stop at the maximum
 * instead of wrapping. Failures come back as error bodies; relay_transfer later gives the reply
 * text to the peer relay.
 */
#include "rpc/transfer_routes.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/coin_select.h"
#include "ledger/crypto.h"
#include "ledger/json_record.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/relay.h"
#include "p2p/shared_mempool.h"
#include "profile/store.h"
#include "rpc/pipeline.h"
#include "rpc/profile_bodies.h"
#include "rpc/replies.h"
#include "rpc/route_replies.h"
#include "rpc/state_update.h"

namespace qeln {
namespace {

constexpr std::uint64_t kMaxUnits = std::numeric_limits<std::uint64_t>::max();

// The test subtracts, which cannot wrap: with a = kMaxUnits - 5 and b = 10, 10 > 5 gives
// kMaxUnits, where a + b would wrap to 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxUnits - a ? kMaxUnits : a + b; }

struct TransferReply {
  bool success = true;
  std::string_view txid;
  std::string_view from;
  std::string_view to;
  std::uint64_t amount_satoshi = 0;
  std::uint64_t fee_satoshi = 0;
  std::uint64_t input_count = 0;
  std::uint64_t output_count = 0;
};
constexpr auto describe(json::Tag<TransferReply>) {
  using R = TransferReply;
  return json::record<R>("TransferReply", json::field("success", &R::success), json::field("txid", &R::txid),
                         json::field("from", &R::from), json::field("to", &R::to),
                         json::field("amount_satoshi", &R::amount_satoshi), json::field("fee_satoshi", &R::fee_satoshi),
                         json::field("input_count", &R::input_count), json::field("output_count", &R::output_count));
}

std::string transfer_reply(std::string_view txid, std::string_view from, std::string_view to, std::uint64_t amount,
                           std::uint64_t fee, std::size_t inputs, std::size_t outputs) {
  return json::to_json(TransferReply{.txid = txid, .from = from, .to = to, .amount_satoshi = amount,
                                     .fee_satoshi = fee, .input_count = inputs, .output_count = outputs},
                       json::Style::lines);
}

// One key per input of each pooled transaction. They must have the form outpoint_key gives,
// because create_signed_transfer looks outputs up by that key.
std::unordered_set<std::string> pending_spent_keys(const Mempool& pool) {
  std::unordered_set<std::string> keys;
  for (const auto& [id, tx] : pool.transactions) {
    for (std::string& key : input_outpoint_keys(tx.inputs)) keys.insert(std::move(key));
  }
  return keys;
}

}  // namespace

// One coin is 100000000 units: 1.5 gives 150000000, while 0.000000001 is 0.1 units and rounds to
// 0, which create_signed_transfer refuses.
std::uint64_t coins_to_base_units(double coins) {
  const double units = std::round(coins * 100000000.0);
  // Negated so that NaN, for which the comparison is false, ends here along with zero and negative
  // values.
  if (!(units > 0)) return 0;
  // The constant is 2 to the power 64, one above the largest value of the type; converting a
  // double that large would be undefined behaviour.
  if (units >= 18446744073709551616.0) return kMaxUnits;
  return static_cast<std::uint64_t>(units);
}

// A flat fee, whatever the number of inputs: the larger of the two minimums, so that both are met.
std::uint64_t transfer_fee() {
  const MempoolPolicy policy = mempool_policy();
  return std::max(policy.min_fee_satoshi, policy.relay_min_fee_satoshi);
}

// Tries three ways in turn: the smallest single output that covers the target, the pair with the
// smallest sufficient sum, then the largest outputs until the total is reached. Returns none when
// all of them together fall short.
std::optional<std::vector<Utxo>> select_transfer_inputs(std::vector<Utxo> spendable, std::uint64_t target) {
  if (spendable.empty()) return std::nullopt;
  const auto value = [](const Utxo& u) { return u.output.value; };
  std::stable_sort(spendable.begin(), spendable.end(),
                   [&](const Utxo& a, const Utxo& b) { return value(a) < value(b); });

  for (const Utxo& u : spendable) {
    if (value(u) >= target) return std::vector<Utxo>{u};
  }

  if (spendable.size() >= 2) {
    std::size_t i = 0;
    std::size_t j = spendable.size() - 1;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::uint64_t best_sum = 0;
    // The indexes close in from both ends. A sum below the target means spendable[i] is too small
    // even with the largest partner left, so i rises; otherwise the pair is compared with the best
    // and j falls to seek a smaller sum. With 3, 5, 8, 9 and target 10: 3+9=12, 3+8=11, 3+5=8, so
    // 3 and 8 are chosen.
    while (i < j) {
      const std::uint64_t sum = saturating_add(value(spendable[i]), value(spendable[j]));
      if (sum < target) {
        ++i;
        continue;
      }
      if (!best || sum < best_sum) {
        best = {i, j};
        best_sum = sum;
      }
      --j;
    }
    if (best) return std::vector<Utxo>{spendable[best->first], spendable[best->second]};
  }

  // Reached when no two outputs suffice. Taking the largest first needs the fewest inputs: 4, 4, 3
  // with target 10 takes all three, for a total of 11.
  std::stable_sort(spendable.begin(), spendable.end(),
                   [&](const Utxo& a, const Utxo& b) { return value(a) > value(b); });
  std::vector<Utxo> chosen;
  std::uint64_t total = 0;
  for (const Utxo& u : spendable) {
    chosen.push_back(u);
    total = saturating_add(total, value(u));
    if (total >= target) return chosen;
  }
  return std::nullopt;
}

std::string create_signed_transfer(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& mempool_path, std::string_view private_key,
                                   std::optional<std::string_view> from_address, std::string_view recipient,
                                   double amount_coins) {
  return create_signed_transfer(chains, chain_path, *p2p::make_mempool_file(mempool_path), private_key, from_address,
                                recipient, amount_coins);
}

std::string create_signed_transfer(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                   std::string_view private_key, std::optional<std::string_view> from_address,
                                   std::string_view recipient, double amount_coins) {
  // Coins paid to a mistyped address are lost: this spends the caller's own
  // coins, so it pays only a well-formed address of this network.
  if (auto valid = check_address(recipient); !valid) {
    return error_details_body(kInvalidRecipient, valid.error());
  }
  // Held until the return, so the pool that is saved is the one the outputs were chosen against.
  // With a gap between, two transfers could pick the same outputs.
  const ChainPoolLocks locks(chain_path, mempool.path().string());
  const auto loaded = load_verified_chain(chains, chain_path);
  if (!loaded) return error_details_body("chain load failed", loaded.error().message);
  const Chain& chain = **loaded;

  const auto public_key = public_key_from_private_key(private_key);
  if (!public_key) return error_details_body("invalid private key", public_key.error());
  // The sender comes from the key; from_address is only a cross-check and may be absent or empty.
  const std::string sender = address_from_public_key(*public_key);
  if (from_address && !from_address->empty() && *from_address != sender) {
    return error_details_body("wallet/private key mismatch", "from_address does not match private key");
  }

  auto update = mempool.begin();
  if (!update) return error_details_body(kMempoolLoadFailed, update.error().message);
  Mempool& pool = update->pool();
  // Pooling a transaction does not alter the chain's unspent set, so outputs it spends still
  // appear there and must be left out by key.
  const std::unordered_set<std::string> pending = pending_spent_keys(pool);

  const std::uint64_t amount = coins_to_base_units(amount_coins);
  const std::uint64_t fee = transfer_fee();
  if (amount == 0) return error_body("amount must be greater than zero");
  const std::uint64_t height = chain.blocks.size();

  std::vector<Utxo> spendable;
  for (Utxo& u : spendable_utxos(chain.utxos, sender, height)) {
    if (!pending.contains(outpoint_key(u.outpoint.txid, u.outpoint.vout))) spendable.push_back(std::move(u));
  }
  // Wrapping would turn a huge request into a tiny target: kMaxUnits plus a fee of 1000 would
  // become 999.
  const std::uint64_t target = saturating_add(amount, fee);
  const auto chosen = select_transfer_inputs(std::move(spendable), target);
  if (!chosen) return error_body("insufficient balance");
  std::uint64_t total = 0;
  for (const Utxo& u : *chosen) total = saturating_add(total, u.output.value);
  if (total < target) return error_body("insufficient balance");
  // Cannot wrap below zero after the test above. Outputs of 3 and 8 against a target of 10 leave
  // 1.
  const std::uint64_t change = total - target;

  Transaction tx;
  tx.version = 1;
  for (const Utxo& u : *chosen) tx.inputs.push_back(TxInput{u.outpoint.txid, u.outpoint.vout, "", ""});
  // The payment goes first: collect_pending_tx_rows reports the first output's value as the amount
  // of a pending transaction.
  tx.outputs.push_back(TxOutput{amount, std::string(recipient)});
  // An exact sum gets no change output, so a transfer has one or two outputs. The fee has none of
  // its own; it is what the inputs hold beyond the outputs.
  if (change != 0) tx.outputs.push_back(TxOutput{change, sender});
  tx.locktime = 0;
  if (auto signed_ok = sign_transaction_inputs(tx, private_key, *public_key); !signed_ok) {
    return error_details_body("sign failed", signed_ok.error());
  }

  if (auto added = add_to_mempool(pool, tx, chain.utxos, height); !added) {
    return error_details_body("mempool reject", added.error());
  }
  if (auto saved = update->save(); !saved) {
    return error_details_body("mempool save failed", saved.error().message);
  }
  return transfer_reply(compute_txid_hex(tx), sender, recipient, amount, fee, tx.inputs.size(), tx.outputs.size());
}

std::string handle_legacy_send_tx(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                  const SendTxRequest& request) {
  std::optional<std::string_view> from;
  if (request.from_address) from = *request.from_address;
  return create_signed_transfer(chains, chain_path, mempool, request.from_private_key.view(), from, request.to_address,
                                request.amount_qeln);
}

std::string handle_legacy_send_tx(const VerifiedChains& chains, const std::string& chain_path,
                                  const std::string& mempool_path, const SendTxRequest& request) {
  return handle_legacy_send_tx(chains, chain_path, *p2p::make_mempool_file(mempool_path), request);
}

std::string handle_profile_send_tx(const std::optional<ProfileSession>& header_session, const VerifiedChains& chains,
                                   const std::string& chain_path, const std::string& mempool_path,
                                   const std::string& profile_path, std::string_view body) {
  return handle_profile_send_tx(header_session, chains, chain_path, *p2p::make_mempool_file(mempool_path), profile_path,
                                body);
}

std::string handle_profile_send_tx(const std::optional<ProfileSession>& header_session, const VerifiedChains& chains,
                                   const std::string& chain_path, MempoolFile& mempool, const std::string& profile_path,
                                   std::string_view body) {
  const auto request = read_request_body<ProfileSendTxRequest>(body);
  if (!request) return invalid_json_body(request.error());

  std::optional<ProfileSession> session;
  // The header session wins; the token in the body is looked up only without one.
  if (header_session) {
    session = clone_profile_session(*header_session);
  } else if (request->session_token) {
    session = lookup_session(request->session_token->view());
  }
  if (!session) return error_body("profile session required");

  const auto record = load_profile_record(profile_path, session->username);
  if (!record) return error_details_body("profile load failed", record.error());
  // Before anything is spent, session and stored profile must agree on address and public key, and
  // the session's private key must yield that same public key.
  if (record->wallet_address != session->wallet_address) {
    return error_details_body("profile/session mismatch", "wallet address mismatch");
  }
  if (record->public_key != session->public_key) {
    return error_details_body("profile/session mismatch", "public key mismatch");
  }
  const auto derived = public_key_from_private_key(session->private_key.view());
  if (!derived) return error_details_body("profile wallet key invalid", derived.error());
  if (*derived != session->public_key) return error_details_body("profile/session mismatch", "session key mismatch");

  return create_signed_transfer(chains, chain_path, mempool, session->private_key.view(), record->wallet_address,
                                request->to_address, request->amount_qeln);
}

// The strings are copied because input and reply are only borrowed. Both must still be alive when
// the coroutine starts, as an asio awaitable does not run until awaited.
asio::awaitable<void> relay_transfer(const RouteInput& input, const std::string& reply) {
  std::string reply_text = reply;
  std::string known_peers_path = input.context.known_peers_path;
  co_await p2p::relay_sent_transaction(std::move(reply_text), mempool_file_of(input.context),
                                       std::move(known_peers_path));
}

namespace {

// Two refusals set their own status here: 403 for a client elsewhere, before the body is parsed,
// and 400 for a body that does not parse. Later failures return as the text of
// create_signed_transfer.
RouteReply legacy_send_route(RouteInput& in) {
  // The key travels in the body: only a client on this machine may send it.
  if (!is_loopback_client(in.context.client_ip)) {
    return json_error_response(http::status::forbidden, "local rpc required");
  }
  const auto request = read_request_body<SendTxRequest>(in.body.view());
  if (!request) return json_response_with_status(http::status::bad_request, invalid_json_error_body(request.error()));
  return handle_legacy_send_tx(in.context.chains, in.context.chain_path, *mempool_file_of(in.context), *request);
}

// Both routes mark the body as secret, as it can hold a private key or a session token, and share
// the relay step. Only the profile route asks for a header session, which its handler receives as
// in.session.
const std::array<Route, 2> kTransferRoutes = {{
    {.method = http::verb::post, .path = "/api/send-tx", .match = RouteMatch::exact, .handler = legacy_send_route,
     .guard = RouteGuard::legacy_send_limit, .reads_body = true, .secret_body = true, .after = relay_transfer},
    {.method = http::verb::post, .path = "/api/profile/send-tx", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_profile_send_tx(in.session, in.context.chains, in.context.chain_path, *mempool_file_of(in.context),
                                     in.context.profile_path, in.body.view());
     },
     .guard = RouteGuard::profile_send_limit, .session = RouteSession::from_header, .reads_body = true,
     .secret_body = true, .after = relay_transfer},
}};

}  // namespace

std::span<const Route> transfer_routes() { return kTransferRoutes; }

}  // namespace qeln
