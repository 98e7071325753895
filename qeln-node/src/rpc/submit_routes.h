#pragma once
// Raw transaction submission: a transaction built and signed elsewhere is
// checked against the chain, pooled under the mempool policy and saved (under
// the chain and mempool locks); the reply goes out at once and a detached
// task offers the transaction to the known peers of the configured list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/mempool_file.h"
#include "ledger/records.h"
#include "ledger/verified_chain.h"

namespace qeln {

struct SubmittedTx {
  std::string reply;
  // Set when the transaction was pooled and the known-peers list loaded:
  // what the relay task receives.
  std::optional<std::vector<std::string>> relay_peers;
  Transaction tx;
};

// Reads, validates, pools (on the pool `mempool` hands out) and saves;
// never starts a task itself. The path form makes an owner of its own.
SubmittedTx submit_transaction(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                               const std::string& known_peers_path, std::string_view body_text);
SubmittedTx submit_transaction(const VerifiedChains& chains, const std::string& chain_path,
                               const std::string& mempool_path, const std::string& known_peers_path,
                               std::string_view body_text);

// submit_transaction, then the detached relay when it names peers.
std::string handle_submit_tx(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                             const std::string& known_peers_path, std::string_view body_text);
std::string handle_submit_tx(const VerifiedChains& chains, const std::string& chain_path,
                             const std::string& mempool_path, const std::string& known_peers_path,
                             std::string_view body_text);

}  // namespace qeln
