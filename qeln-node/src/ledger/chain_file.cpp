#include "ledger/chain_file.h"

#include <fmt/format.h>

#include "ledger/chain.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"

namespace qeln {
namespace {

IoError invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, std::move(message)}; }

IoError verification_failed(std::string_view detail) {
  return invalid_data(fmt::format("chain.json doğrulaması başarısız: {}", detail));
}

}  // namespace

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

  auto replay = validate_chain_from_genesis(chain->blocks);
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
