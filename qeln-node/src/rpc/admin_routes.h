#pragma once
// The local chain diagnostic and reset: whether the chain file loads under
// the current rules (and why not), and, for a client on this machine only,
// backing up a chain file that no longer loads and its mempool file, then
// writing a fresh genesis chain and an empty mempool. The profile file is
// never touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/verified_chain.h"

namespace qeln {

class MempoolFile;

struct ChainLoadVerdict {
  // "coinbase_maturity", "chain_incompatible", "chain_missing" (no file, or a
  // link to none) or "chain_load_failed" (there but unreadable)
  std::string_view reason;
  bool reset_allowed = false;  // the file is there but invalid
};
ChainLoadVerdict classify_chain_load_error(const IoError& error);

// Copies the file beside itself as "<name>.backup-<YYYYmmdd-HHMMSS>" (local
// time), "-1" .. "-999" appended while the name is taken, else "-fallback".
// None when the file does not exist; an error when the copy fails.
Result<std::optional<std::filesystem::path>> backup_file_with_timestamp(const std::filesystem::path& path);

// Also reports a mempool file that does not load ("mempool_status"
// "damaged" or "unreadable", with "mempool_details") and the newest copy
// of one set aside earlier ("mempool_set_aside"); a mempool file that loads
// or is missing adds nothing. The pool is read through the file's owner (a
// path: an owner of the call's own).
std::string handle_local_chain_diagnostic(const VerifiedChains& chains, const std::string& chain_path,
                                          const std::string& mempool_path);
std::string handle_local_chain_diagnostic(const VerifiedChains& chains, const std::string& chain_path,
                                          MempoolFile& mempool);
// Refuses every client address but exactly "127.0.0.1" and "::1".
std::string handle_reset_local_testnet_chain(const std::string& chain_path, const std::string& mempool_path,
                                             const std::string& profile_path, std::string_view client_ip);

}  // namespace qeln
