#pragma once
// Chain, mempool and peer files in a scratch folder for handler tests.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../ledger/chain_fixture.h"
#include "ledger/chain_file.h"
#include "ledger/mempool.h"
#include "p2p/known_peers.h"

namespace qeln::testing {

struct DataFiles {
  ScratchDir dir;
  // node.log lines (a state file set aside) land here, not in the build tree.
  ScopedEnv log_dir{"QELN_LOG_DIR", dir.path().c_str()};
  std::string chain = (dir / "chain.json").string();
  std::string mempool = (dir / "mempool.json").string();
  std::string peers = (dir / "known_peers.json").string();

  void save(const Chain& c) const {
    if (!save_chain(c, chain)) throw std::runtime_error("save_chain failed");
  }
  // Pools the transactions under the given keys as they are (no policy).
  void save_pool(const std::vector<std::pair<std::string, Transaction>>& entries) const {
    Mempool pool = new_mempool();
    for (const auto& [key, tx] : entries) pool.transactions.emplace(key, tx);
    rebuild_mempool_index(pool);
    if (!save_mempool(pool, mempool)) throw std::runtime_error("save_mempool failed");
  }
  void save_peers(const std::vector<std::string>& list) const {
    if (!p2p::save_known_peers(list, peers)) throw std::runtime_error("save_known_peers failed");
  }
  void break_chain(std::string_view text) const { put_file_bytes(chain, text); }
  // The damaged mempool files a writer set aside, and node.log.
  std::vector<std::string> set_aside_pools() const { return set_aside_contents(mempool); }
  std::string node_log() const { return file_bytes(dir / "node.log"); }
};

// Sets the file's modification time `seconds` back, as for a file written a
// while ago: its stamp has settled, so a reader that keeps what it read may
// trust the stamp alone.
inline void age_file(const std::filesystem::path& path, int seconds = 10) {
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(seconds));
}

inline Transaction payment(std::vector<std::uint64_t> values) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{std::string(64, 'c'), 0, "sig", "02ab"});
  for (std::uint64_t v : values) tx.outputs.push_back(TxOutput{v, "tqeln1recipient"});
  return tx;
}

}  // namespace qeln::testing
