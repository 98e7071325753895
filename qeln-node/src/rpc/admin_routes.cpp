/*
 * Answers two admin requests: one reports whether the local chain file loads, the other replaces
 * an incompatible chain with a fresh genesis chain. Both put a load error through the same
 * classifier, so the diagnostic offers a reset for the kind of error the reset accepts. The
 * diagnostic takes the chain from the verified chains and reads the pool through its owner, while
 * the reset works on the files by path under the chain and pool locks. A reset must copy both
 * files before it writes either, then saves the chain and after it an empty mempool.
 */
#include "rpc/admin_routes.h"

#include <fmt/core.h>

#include <array>
#include <ctime>
#include <system_error>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "ledger/text.h"
#include "ledger/verified_chain.h"
#include "p2p/shared_mempool.h"
#include "rpc/routes.h"
#include "rpc/state_update.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;

// Whether metadata can be read for the path (following a final symlink).
bool path_exists(const fs::path& path) {
  // The error_code overload keeps a failed lookup from throwing. A link whose target is gone
  // counts as not existing here, but as taken in name_taken.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Whether a backup name is taken; a symlink there counts as taken, so a copy
// never writes through one.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Local time as eight digits, a dash and six digits: 15 characters, well within the buffer. It has
// one-second resolution and can repeat when clocks go back, so callers must still check that a
// name is free.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

// Returns the object rather than text so that callers can add members such as height or message
// before serializing.
json::Value failure(std::string_view error) {
  json::Value v = json::Value::object();
  v["error"] = error;
  v["success"] = false;
  return v;
}

std::string failure_with_details(std::string_view error, std::string_view details) {
  json::Value v = failure(error);
  v["details"] = details;
  return json::to_json(v);
}

// An empty path means there was no file to copy, and shows as JSON null.
json::Value path_or_null(const std::optional<fs::path>& path) {
  return path ? json::Value(path->string()) : json::Value(nullptr);
}

// The newest "<name>.corrupt-<unix>[-n]" beside the file (behind its link).
std::optional<fs::path> newest_set_aside_copy(const fs::path& path) {
  const auto resolved = resolve_symlinks(path);
  if (!resolved) return std::nullopt;
  // A bare file name has an empty parent, which the iterator cannot open, so "." is listed
  // instead. The result is still built from the empty parent and stays a bare name.
  const fs::path folder = resolved->parent_path().empty() ? fs::path(".") : resolved->parent_path();
  const std::string prefix = resolved->filename().string() + ".corrupt-";
  std::optional<fs::path> newest;
  std::pair<std::uint64_t, std::uint64_t> newest_key{0, 0};
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end, the loop does not run and the
  // result is none.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t dash = rest.find('-');
    // With no dash, substr takes the whole rest as the stamp and the count is 0. For "1700-2" the
    // stamp is 1700 and the count 2.
    const auto stamp = parse_unsigned_decimal(rest.substr(0, dash), UINT64_MAX);
    const auto count = dash == std::string_view::npos ? std::optional<std::uint64_t>(0)
                                                      : parse_unsigned_decimal(rest.substr(dash + 1), UINT64_MAX);
    // Names whose suffix is not plainly numeric are not treated as set-aside copies.
    if (!stamp || !count) continue;
    const std::pair<std::uint64_t, std::uint64_t> key{*stamp, *count};
    // Pairs compare as numbers, stamp first: (1700, 10) beats (1700, 9), which comparing the names
    // as text would reverse.
    if (!newest || key > newest_key) {
      newest = resolved->parent_path() / name;
      newest_key = key;
    }
  }
  return newest;
}

void add_mempool_diagnostic(json::Value& v, MempoolFile& mempool) {
  const std::string mempool_path = mempool.path().string();
  const auto pool = mempool.read();
  // A missing mempool file is not reported as a problem; other read errors are split into damaged
  // content and failed reading.
  if (!pool && pool.error().kind != IoErrorKind::not_found) {
    v["mempool_status"] = pool.error().kind == IoErrorKind::invalid_data ? "damaged" : "unreadable";
    v["mempool_details"] = pool.error().message;
  }
  // Looked up whatever the read gave, so an earlier set-aside copy is still shown when the current
  // pool loads.
  if (const auto copy = newest_set_aside_copy(mempool_path)) v["mempool_set_aside"] = copy->string();
}

}  // namespace

// The error kind alone decides whether a reset is allowed; the message text only picks the reason.
// The search is case-sensitive, hence two spellings. Invalid data mentioning "coinbase maturity"
// gives that reason with true, while another kind with the same text gives it with false.
ChainLoadVerdict classify_chain_load_error(const IoError& error) {
  const bool allowed = error.kind == IoErrorKind::invalid_data;
  const std::string& text = error.message;
  for (const std::string_view marker : {"Coinbase maturity", "coinbase maturity", "required_min_height"}) {
    if (text.find(marker) != std::string::npos) return {"coinbase_maturity", allowed};
  }
  if (allowed) return {"chain_incompatible", true};
  // A file that is not there is no incompatible chain: a reset would write a
  // fresh one in its place (over a link to a drive not mounted, say).
  return {error.kind == IoErrorKind::not_found ? "chain_missing" : "chain_load_failed", false};
}

// Copies the file beside the given path and leaves the original in place. The outer result tells
// failure; an empty optional inside a success means there was nothing to copy.
Result<std::optional<fs::path>> backup_file_with_timestamp(const fs::path& path) {
  if (!path_exists(path)) return std::optional<fs::path>{};

  const std::string stamp = local_stamp();
  std::string base = path.filename().string();
  // A path ending in a slash has no file name, so a fixed base is used.
  if (base.empty()) base = "runtime.json";
  const fs::path folder = path.parent_path();
  const auto candidate = [&](std::string_view suffix) {
    return folder / fmt::format("{}.backup-{}{}", base, stamp, suffix);
  };

  fs::path chosen = candidate("");
  if (name_taken(chosen)) {
    // A second backup of chain.json within one second gets the suffix "-1", the next "-2". The
    // "-fallback" name stays chosen only when all of 1 to 999 are taken.
    chosen = candidate("-fallback");
    for (int n = 1; n <= 999; ++n) {
      fs::path next = candidate(fmt::format("-{}", n));
      if (!name_taken(next)) {
        chosen = std::move(next);
        break;
      }
    }
  }
  std::error_code ec;
  if (!fs::copy_file(path, chosen, fs::copy_options::overwrite_existing, ec)) {
    return std::unexpected(fmt::format("backup failed for {} -> {}: {}", path.string(), chosen.string(), ec.message()));
  }
  return std::optional<fs::path>(chosen);
}

std::string handle_local_chain_diagnostic(const VerifiedChains& chains, const std::string& chain_path,
                                          const std::string& mempool_path) {
  // The temporary owner lives until the end of this full expression, so it outlasts the call that
  // uses it.
  return handle_local_chain_diagnostic(chains, chain_path, *p2p::make_mempool_file(mempool_path));
}

std::string handle_local_chain_diagnostic(const VerifiedChains& chains, const std::string& chain_path,
                                          MempoolFile& mempool) {
  const auto loaded = load_verified_chain(chains, chain_path);
  json::Value v = json::Value::object();
  // Added before the chain result is looked at, so both the compatible and the failing reply carry
  // the mempool state.
  add_mempool_diagnostic(v, mempool);
  if (loaded) {
    const Chain& chain = **loaded;
    v["compatible"] = true;
    // Height counts from genesis at 0, so a chain of one block reports 0. The subtraction relies
    // on a loaded chain having at least one block.
    v["height"] = static_cast<std::uint64_t>(chain.blocks.size() - 1);
    v["success"] = true;
    v["tip_hash"] = block_hash_hex(chain_tip(chain).header);
    return json::to_json(v);
  }
  const ChainLoadVerdict verdict = classify_chain_load_error(loaded.error());
  v["compatible"] = false;
  v["details"] = loaded.error().message;
  v["error"] = "chain load failed";
  v["message"] = verdict.reset_allowed ? "Local testnet chain is incompatible with current consensus rules."
                                       : "Local chain could not be loaded.";
  v["reason"] = verdict.reason;
  v["reset_available"] = verdict.reset_allowed;
  v["success"] = false;
  return json::to_json(v);
}

std::string handle_reset_local_testnet_chain(const std::string& chain_path, const std::string& mempool_path,
                                             const std::string& profile_path, std::string_view client_ip) {
  // The address is compared as exact text, before any lock is taken or file read.
  if (client_ip != "127.0.0.1" && client_ip != "::1") {
    json::Value v = json::Value::object();
    v["error"] = "local rpc required";
    v["message"] = "This recovery endpoint is only available from localhost.";
    return json::to_json(v);
  }

  // Stays in scope until return, so the load that justifies the reset, the backups and both saves
  // happen under one hold of the locks.
  const ChainPoolLocks locks(chain_path, mempool_path);
  const auto loaded = load_chain(chain_path);
  if (loaded) {
    json::Value v = failure("chain already compatible");
    v["height"] = static_cast<std::uint64_t>(loaded->blocks.size() - 1);
    v["message"] = "Local testnet chain is already compatible with current consensus rules.";
    return json::to_json(v);
  }
  // Only invalid data passes. A missing or unreadable file is refused, since replacing it could
  // hide a chain that is merely out of reach.
  if (!classify_chain_load_error(loaded.error()).reset_allowed) {
    json::Value v = failure("unsupported chain reset reason");
    v["details"] = loaded.error().message;
    v["message"] =
        "Automatic reset is only available when the local chain file failed to deserialize or validate under "
        "current consensus rules.";
    return json::to_json(v);
  }

  const auto chain_backup = backup_file_with_timestamp(chain_path);
  // Tests only the outer result: a failed copy stops the reset before anything is overwritten,
  // while an absent file lets it go on.
  if (!chain_backup) return failure_with_details("chain backup failed", chain_backup.error());
  const auto mempool_backup = backup_file_with_timestamp(mempool_path);
  if (!mempool_backup) return failure_with_details("mempool backup failed", mempool_backup.error());

  const Chain fresh = chain_from_genesis(build_genesis_block());
  if (auto saved = save_chain(fresh, chain_path); !saved) {
    return failure_with_details("fresh chain save failed", saved.error().message);
  }
  // The old pool belongs to the replaced chain, so it is emptied too. The fresh chain is already
  // saved when this runs, and an error here does not undo that.
  if (auto saved = save_mempool(new_mempool(), mempool_path); !saved) {
    return failure_with_details("mempool clear failed", saved.error().message);
  }

  json::Value v = json::Value::object();
  v["chain_backup"] = path_or_null(*chain_backup);
  v["height"] = 0;
  v["mempool_backup"] = path_or_null(*mempool_backup);
  v["message"] =
      "Eski testnet zinciriniz yeni guvenlik kurallariyla uyumsuz. Cuzdaniniz korunacak, sadece lokal test zinciri "
      "sifirlanacak.";
  // Nothing above writes to the profile; this reports whether its file exists.
  v["profile_preserved"] = path_exists(profile_path);
  v["success"] = true;
  v["tip_hash"] = block_hash_hex(chain_tip(fresh).header);
  return json::to_json(v);
}

namespace {

// The diagnostic uses the pool owner from the request context, whereas the reset gets plain paths
// because it loads and saves the files itself.
const std::array<Route, 2> kAdminRoutes = {{
    {.method = http::verb::get, .path = "/api/admin/local-chain-diagnostic", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_local_chain_diagnostic(in.context.chains, in.context.chain_path, *mempool_file_of(in.context));
     }},
    {.method = http::verb::post, .path = "/api/admin/reset-local-testnet-chain", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       return handle_reset_local_testnet_chain(in.context.chain_path, in.context.mempool_path,
                                               in.context.profile_path, in.context.client_ip);
     }},
}};

}  // namespace

// The span views a namespace-level array, so it stays valid after the call returns.
std::span<const Route> admin_routes() { return kAdminRoutes; }

}  // namespace qeln
