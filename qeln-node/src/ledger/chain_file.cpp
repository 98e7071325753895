#include "ledger/chain_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "ledger/chain.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"

namespace qeln {
namespace {

IoError invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, std::move(message)}; }

IoError verification_failed(std::string_view detail) {
  return invalid_data(fmt::format("chain.json doğrulaması başarısız: {}", detail));
}

// What is at a path that is not missing.
ChainFileStart found_at(const std::filesystem::path& path) {
  struct stat link {};
  struct stat target {};
  const bool dangling = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
                        ::stat(path.c_str(), &target) != 0 && errno == ENOENT;
  return dangling ? ChainFileStart::dangling_link : ChainFileStart::present;
}

}  // namespace

bool chain_file_missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

IoResult<ChainFileStart> ensure_chain_file(const std::filesystem::path& path) {
  if (!chain_file_missing(path)) return found_at(path);
  const Chain genesis = chain_from_genesis(build_genesis_block());
  StateFileLock lock(path);
  if (!chain_file_missing(path)) return found_at(path);
  if (auto saved = save_chain(genesis, path); !saved) return std::unexpected(std::move(saved.error()));
  return ChainFileStart::created;
}

IoStatus save_chain(const Chain& chain, const std::filesystem::path& path) {
  std::string text;
  serialize_chain_pretty(chain, text);
  return write_file_atomic(path, text);
}

IoResult<Chain> load_chain(const std::filesystem::path& path) {
  auto text = read_file_utf8(path);
  if (!text) return std::unexpected(text.error());
  return chain_from_file_text(std::move(*text));
}

IoResult<Chain> chain_from_file_text(std::string text) {
  auto chain = parse_chain_json(text);
  if (!chain) return std::unexpected(invalid_data(fmt::format("Failed to deserialize chain: {}", chain.error())));
  // The text is no longer needed; free it before the replay builds its set.
  std::string().swap(text);

  auto replay = replay_chain(chain->blocks);
  if (!replay) return std::unexpected(verification_failed(replay.error()));
  if (replay->circulating_supply != chain->circulating_supply) {
    return std::unexpected(verification_failed(fmt::format("Supply uyuşmuyor: hesaplanan={} zincirde={}",
                                                           replay->circulating_supply, chain->circulating_supply)));
  }
  if (auto same = compare_utxo_sets(replay->utxos, chain->utxos); !same) {
    return std::unexpected(verification_failed(same.error()));
  }
  if (chain->cumulative_work == 0) {
    chain->cumulative_work = replay->cumulative_work;
  } else if (chain->cumulative_work != replay->cumulative_work) {
    return std::unexpected(verification_failed(fmt::format("Cumulative work uyuşmuyor: hesaplanan={} zincirde={}",
                                                           u128_to_string(replay->cumulative_work),
                                                           u128_to_string(chain->cumulative_work))));
  }
  return std::move(*chain);
}

}  // namespace qeln
