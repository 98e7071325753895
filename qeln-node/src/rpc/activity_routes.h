#pragma once
// Address history: every chain and mempool transaction that pays an address
// or spends one of its outputs, as the dashboard's wallet activity (newest
// first, pending first, with the amount pending sends hold locked) and as
// the explorer's address page (totals and every transaction). Addresses are
// compared byte for byte; inputs are valued through the outputs of the
// chain, spent ones included.
//
// The routes answer from the chain index kept with the verified chain (only
// the address's own transactions are looked at); the same replies come from
// a walk of the whole chain through its output index, which stays callable
// as the reference.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/chain_index.h"
#include "ledger/mempool_file.h"
#include "ledger/records.h"
#include "ledger/verified_chain.h"
#include "rpc/explorer_routes.h"

namespace qeln {

struct WalletActivityRow {
  std::string txid;
  std::string_view kind;    // "Mined", "Send" or "Received"
  std::string_view status;  // "Confirmed" or "Pending"
  std::uint64_t amount_satoshi = 0;
  std::uint64_t locked_satoshi = 0;  // pending sends only
  std::optional<std::uint64_t> block_height;  // none for pending entries
};

// The chain output an input spends, as the views value it.
struct SpentOutput {
  std::string_view address;
  std::uint64_t value = 0;
};
// Finds the output "txid:vout" among every output the chain ever made.
using OutputLookup = std::function<std::optional<SpentOutput>(std::string_view txid, std::uint32_t vout)>;
OutputLookup lookup_in(const OutputIndex& index);
// Keeps a share of the index: the lookup may outlive the caller's handle.
OutputLookup lookup_in(const IndexedChain& index);

// What an address view reads of the chain: the transactions that may touch
// the address (chain order; any others neither pay nor spend for it), how
// inputs are valued, and the address's unspent entries. An indexed source
// holds its index (and chain) itself and shows the index's own lists; a
// scan points into the caller's chain and keeps the lists it made. Moved,
// never copied: a copy's lists would be the original's.
struct AddressSource {
  const Chain* chain = nullptr;
  std::span<const TxRef> candidates;
  OutputLookup find;
  std::span<const Utxo* const> unspent;
  IndexedChain index;  // knows every id; else ids are computed

  AddressSource() = default;
  AddressSource(AddressSource&&) = default;
  AddressSource& operator=(AddressSource&&) = default;
  AddressSource(const AddressSource&) = delete;
  AddressSource& operator=(const AddressSource&) = delete;

  // The id of the transaction at `ref` (which is `tx`), as text and as bytes.
  std::string txid_of(TxRef ref, const Transaction& tx) const;
  Hash32 id_of(TxRef ref, const Transaction& tx) const;

 private:
  friend AddressSource scan_source(const Chain& chain, const OutputIndex& index, std::string_view address);
  // A scan's lists (a move keeps their elements in place).
  std::vector<TxRef> scanned_;
  std::vector<const Utxo*> scanned_unspent_;
};
// The whole chain, walked through its output index (the reference).
AddressSource scan_source(const Chain& chain, const OutputIndex& index, std::string_view address);
// Only what the chain index lists for the address.
AddressSource indexed_source(const IndexedChain& index, std::string_view address);

// The values of the transaction's outputs paying `address` (plain sum).
std::uint64_t received_by(const Transaction& tx, std::string_view address);
// The values of the outputs its inputs spend that belong to `address`
// (unknown inputs count 0); 0 for a coinbase.
std::uint64_t spent_by(const Transaction& tx, std::string_view address, const OutputLookup& find);
std::uint64_t spent_by(const Transaction& tx, std::string_view address, const OutputIndex& index);

// The entry of `tx` for `address`, or none when it neither pays nor spends
// for it. A send reports what left for other addresses (change and fee
// excluded), or the fee alone when every output comes back; a pending send
// holds its spent value locked.
std::optional<WalletActivityRow> wallet_activity_entry(const Transaction& tx, std::string_view address,
                                                       const OutputLookup& find, std::string_view status,
                                                       std::optional<std::uint64_t> block_height);
std::optional<WalletActivityRow> wallet_activity_entry(const Transaction& tx, std::string_view address,
                                                       const OutputIndex& index, std::string_view status,
                                                       std::optional<std::uint64_t> block_height);

// txid, kind, status, amount_satoshi, amount_qeln, locked_satoshi,
// locked_qeln, block_height (compact, in that order).
std::string serialize_wallet_activity_row(const WalletActivityRow& row);

// address, pending_locked_satoshi, pending_locked_qeln, activity_count,
// activities: pending rows by txid, then confirmed rows from the tip down,
// cut to `limit`; the locked sum counts every pending send. A mempool file
// that does not load gives no pending rows.
// The pool is the one `mempool` hands out; the path forms make an owner of
// their own (a fresh load).
std::string wallet_activity_json(const AddressSource& source, MempoolFile& mempool, std::string_view address,
                                 std::size_t limit);
std::string handle_wallet_activity(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                   std::string_view address, std::size_t limit);
std::string handle_wallet_activity(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& mempool_path, std::string_view address, std::size_t limit);

// The explorer's address page (members in ascending key order).
std::string explorer_address_json(const AddressSource& source, MempoolFile& mempool, std::string_view address);
std::string handle_explorer_address(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                    std::string_view address);
std::string handle_explorer_address(const VerifiedChains& chains, const std::string& chain_path,
                                    const std::string& mempool_path, std::string_view address);

// {"error":"chain load failed","details":"<message>"}
std::string activity_chain_error(std::string_view message);

}  // namespace qeln
