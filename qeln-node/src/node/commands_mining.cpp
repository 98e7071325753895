// Mining commands: one block onto a chain file, paying the test miner, a
// wallet, or carrying the mempool file's transactions.

#include <fmt/core.h>

#include <cstdio>
#include <utility>

#include "ledger/chain.h"
#include "ledger/consensus.h"
#include "ledger/crypto.h"
#include "ledger/mining.h"
#include "ledger/panic.h"
#include "ledger/transaction.h"
#include "ledger/wallet.h"
#include "node/commands.h"
#include "p2p/settings.h"

namespace qeln {
namespace {

using Kind = MiningFailure::Kind;

// The command's own texts for each way mining can end.
struct MiningTexts {
  // This text and the three after it become the prefix of a panic message, followed by a colon and
  // the failure's own message.
  const char* chain_load;
  const char* mempool_load;
  const char* chain_save;
  const char* mempool_save;
  const char* refused;  // printed with the reason, exit 1
};

// The two empty texts belong to mempool failures: this command and mine-to-address put no mempool
// path in their requests.
constexpr MiningTexts kMineOnceTexts{"Chain dosyası yüklenemedi", "", "Mine-once chain kaydedilemedi", "",
                                     "Mine-once HATA"};
constexpr MiningTexts kMineToAddressTexts{"Chain dosyası yüklenemedi", "", "Chain kaydedilemedi", "",
                                          "Mine-to-address HATA"};
constexpr MiningTexts kMineMempoolTexts{"Mine-mempool için chain yüklenemedi", "Mine-mempool için mempool yüklenemedi",
                                        "Mine-mempool chain kaydedilemedi", "Mine-mempool mempool temizlenemedi",
                                        "Mine-mempool HATA"};

// A file that cannot be loaded or saved ends the program; a block that
// cannot be added is reported and the command fails with code 1.
int report_failure(const MiningFailure& failure, const MiningTexts& texts) {
  // The first four cases need no break because panic does not return. The last three share one
  // outcome and fall out of the switch to the report below.
  switch (failure.kind) {
    case Kind::chain_load: panic(fmt::format("{}: {}", texts.chain_load, failure.message));
    case Kind::mempool_load: panic(fmt::format("{}: {}", texts.mempool_load, failure.message));
    case Kind::chain_save: panic(fmt::format("{}: {}", texts.chain_save, failure.message));
    case Kind::mempool_save: panic(fmt::format("{}: {}", texts.mempool_save, failure.message));
    case Kind::rejected:
    case Kind::too_large:
    case Kind::stale: break;
  }
  // Flushed first so that earlier progress lines come before the error when both streams go to the
  // same terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{}: {}\n", texts.refused, failure.message);
  return 1;
}

// Heights count from the genesis block at 0, so a chain of four blocks has tip height 3. The check
// for an empty chain keeps the unsigned subtraction from wrapping around to a huge number.
std::uint64_t tip_height(const Chain& chain) { return chain.blocks.empty() ? 0 : chain.blocks.size() - 1; }

int mine_once(const std::string& chain_path) {
  // The request is filled by position, here and in the two commands below, so a change to the
  // field order of MiningRequest must be carried to all three.
  const MiningRequest request{chain_path, true, std::nullopt, std::string(TEST_MINER_ADDRESS), 0};
  // Runs inside mine_into_chain_file, where the chain is at hand before the new block is on it.
  // This function gets the chain only afterwards, when its height has already risen.
  const auto announce = [&chain_path](const Chain& chain) {
    fmt::print("Mine-once başladı | path={} current_height={}\n", chain_path, tip_height(chain));
    std::fflush(stdout);
  };
  auto mined = mine_into_chain_file(request, announce);
  if (!mined) return report_failure(mined.error(), kMineOnceTexts);
  const Chain& chain = mined->chain;
  // The tip is now the block just mined, and its first transaction is the coinbase, so this sum is
  // what the miner was paid.
  const double reward =
      static_cast<double>(total_output_value(chain_tip(chain).transactions.front())) / static_cast<double>(COIN);
  fmt::print("✓ 1 blok mine edildi | new_height={} reward={:.4f} QELN\n", tip_height(chain), reward);
  return 0;
}

int mine_to_address(const std::string& wallet_path, const std::string& chain_path) {
  // Only the address is needed: the wallet (and its key) is dropped before mining.
  const std::string address = [&] {
    auto wallet = load_wallet_file(wallet_path);
    if (!wallet) panic(fmt::format("Wallet dosyası okunamadı: {}", wallet.error().message));
    return std::move(wallet->address);
  }();
  const MiningRequest request{chain_path, true, std::nullopt, address, 0};
  auto mined = mine_into_chain_file(request);
  if (!mined) return report_failure(mined.error(), kMineToAddressTexts);
  fmt::print("✓ Wallet adresine 1 blok mine edildi | address={} new_height={}\n", address, tip_height(mined->chain));
  return 0;
}

int mine_mempool(const std::string& chain_path, const std::string& mempool_path) {
  // A block larger than a peer may receive could never be downloaded.
  const MiningRequest request{chain_path, false, mempool_path, std::string(TEST_MINER_ADDRESS),
                              p2p::max_message_size_bytes()};
  auto mined = mine_into_chain_file(request);
  // A failure has to be handled before anything is read from the result; an empty mempool is not a
  // failure and is told apart by its own flag below.
  if (!mined) return report_failure(mined.error(), kMineMempoolTexts);
  // Checked before the success line, since no block was mined in this case. Having nothing to mine
  // still ends with code 0.
  if (mined->mempool_empty) {
    fmt::print("Mempool boş. Mine edilecek transaction yok.\n");
    return 0;
  }
  // mempool_cleared is derived from the leftovers: with left_out at 0 it prints true, with 3
  // transactions left it prints false and the line below names the 3.
  fmt::print("✓ Mempool block içine alındı | new_height={} mempool_cleared={}\n", tip_height(mined->chain),
             mined->left_out == 0);
  if (mined->left_out != 0) {
    fmt::print("Mempool'da kalan transaction: {} (blok P2P mesaj sinirina ulasti; sonraki bloga kaldi)\n",
               mined->left_out);
  }
  return 0;
}

}  // namespace

CommandResult run_mine_once(const CommandContext&, std::span<const std::string> values) {
  auto job = [chain = values[0]] { return mine_once(chain); };
  co_return co_await run_blocking(std::move(job));
}

CommandResult run_mine_to_address(const CommandContext& ctx, std::span<const std::string> values) {
  // The wallet path is required, the chain path optional: without a second value the configured
  // chain file is used. Both are copied into the job.
  auto job = [wallet = values[0], chain = optional_value(values, 1, ctx.config.node.chain_path)] {
    return mine_to_address(wallet, chain);
  };
  co_return co_await run_blocking(std::move(job));
}

CommandResult run_mine_mempool(const CommandContext& ctx, std::span<const std::string> values) {
  // Both paths are optional but positional, so a mempool path can only be given after a chain
  // path.
  auto job = [chain = optional_value(values, 0, ctx.config.node.chain_path),
              mempool = optional_value(values, 1, ctx.config.node.mempool_path)] {
    return mine_mempool(chain, mempool);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace qeln
