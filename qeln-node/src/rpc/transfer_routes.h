#pragma once
// Signed transfers: the node picks the sender's spendable outputs, builds and
// signs the payment, pools it and saves the mempool file; the route then
// relays it to every known peer before it answers. The key comes from the
// request body (legacy route, loopback clients only) or from the caller's
// profile session, checked against the profile file first.
//
// The chain and mempool locks are held from the chain load to the mempool
// save, so a transfer answered as accepted is in the mempool file (or, once
// mined, in the chain) and was checked against the chain it is pooled on.

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/json_record.h"
#include "ledger/mempool_file.h"
#include "ledger/records.h"
#include "ledger/secret.h"
#include "ledger/verified_chain.h"
#include "rpc/routes.h"
#include "rpc/sessions.h"

namespace qeln {

struct SendTxRequest {
  Secret from_private_key;
  std::optional<std::string> from_address;  // compared with the key's address when not empty
  std::string to_address;
  double amount_qeln = 0;
};

struct ProfileSendTxRequest {
  std::optional<Secret> session_token;  // used only when the header names no session
  std::string to_address;
  double amount_qeln = 0;
};

constexpr auto describe(json::Tag<SendTxRequest>) {
  using R = SendTxRequest;
  return json::record<R>("SendTxRequest", json::field("from_private_key", &R::from_private_key),
                         json::field("from_address", &R::from_address, json::defaulted),
                         json::field("to_address", &R::to_address), json::field("amount_qeln", &R::amount_qeln));
}
constexpr auto describe(json::Tag<ProfileSendTxRequest>) {
  using R = ProfileSendTxRequest;
  return json::record<R>("ProfileSendTxRequest", json::field("session_token", &R::session_token, json::defaulted),
                         json::field("to_address", &R::to_address), json::field("amount_qeln", &R::amount_qeln));
}

// Coins to base units: times 100000000, rounded half away from zero,
// saturated to 0 .. 2^64 - 1 (negative and NaN give 0).
std::uint64_t coins_to_base_units(double coins);

// The fee every transfer pays: the larger of the mempool policy's
// min_fee_satoshi and relay_min_fee_satoshi.
std::uint64_t transfer_fee();

// The inputs for `target` base units from `spendable`: the smallest single
// output that covers it; else the pair of smallest sum that does (found by
// walking in from both ends of the list sorted by value); else the largest
// outputs first until the total covers it. None when they cannot.
std::optional<std::vector<Utxo>> select_transfer_inputs(std::vector<Utxo> spendable, std::uint64_t target);

inline constexpr std::string_view kInvalidRecipient = "invalid recipient address";

// Builds, signs, pools and saves one transfer of `amount_coins` from the key
// to `recipient` with the change back to the key's address; the reply text
// (multi-line success object, or a compact error object). Writes the
// mempool file on success only. A recipient that is not an address of this
// network (check_address) is refused first: {"error":"invalid recipient
// address","details":"<why>"}.
// The pool is the one `mempool` hands out (the node's kept pool); the path
// forms make an owner of their own, a fresh load.
std::string create_signed_transfer(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                   std::string_view private_key, std::optional<std::string_view> from_address,
                                   std::string_view recipient, double amount_coins);
std::string create_signed_transfer(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& mempool_path, std::string_view private_key,
                                   std::optional<std::string_view> from_address, std::string_view recipient,
                                   double amount_coins);

std::string handle_legacy_send_tx(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                  const SendTxRequest& request);
std::string handle_legacy_send_tx(const VerifiedChains& chains, const std::string& chain_path,
                                  const std::string& mempool_path, const SendTxRequest& request);

// The session of the header, else the one the body's session_token names;
// checked against the stored profile before create_signed_transfer.
std::string handle_profile_send_tx(const std::optional<ProfileSession>& header_session, const VerifiedChains& chains,
                                   const std::string& chain_path, MempoolFile& mempool, const std::string& profile_path,
                                   std::string_view body);
std::string handle_profile_send_tx(const std::optional<ProfileSession>& header_session, const VerifiedChains& chains,
                                   const std::string& chain_path, const std::string& mempool_path,
                                   const std::string& profile_path, std::string_view body);

// After-step of both routes: relays the transfer the reply names to every
// known peer, then the reply goes out unchanged.
asio::awaitable<void> relay_transfer(const RouteInput& input, const std::string& reply);

}  // namespace qeln
