// The demo run: the reward curve, the genesis block, three blocks mined to
// the test address onto the configured chain, a refused example transfer.

#include <sys/stat.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/mempool.h"
#include "ledger/mining.h"
#include "ledger/panic.h"
#include "ledger/transaction.h"
#include "node/commands.h"
#include "node/demo.h"

namespace qeln {
namespace {

// The heading of step 4 spells this count out as text, so the two have to change together.
constexpr int kDemoBlocks = 3;

// True only when stat reports ENOENT. A path that fails for another reason, such as missing
// permission, counts as present, so the demo tries to load it and panics instead of starting a new
// chain there.
bool file_missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int demo(const std::string& chain_path) {
  fmt::print("{}{}", format_demo_banner(), format_emission_table());

  fmt::print("\n▶  2. Genesis Bloku Oluşturuluyor...\n");
  Block genesis = build_genesis_block();
  print_genesis_block(genesis);

  fmt::print("\n▶  3. Blockchain Başlatılıyor...\n");
  // Looked up once and kept: the save at the end is told the same answer, together with base_tip,
  // so both describe the file as this run found it.
  const bool missing = file_missing(chain_path);
  Chain chain;
  if (!missing) {
    fmt::print("✓ Mevcut chain bulundu. Zincir dosyadan yükleniyor...\n");
    std::fflush(stdout);
    auto loaded = load_chain(chain_path);
    if (!loaded) panic(fmt::format("chain yüklenemedi: {}", loaded.error().message));
    chain = std::move(*loaded);
  } else {
    fmt::print("✓ chain bulunamadı. Yeni genesis zinciri oluşturuluyor...\n");
    // The genesis block was printed above and is given away here; it must not be read after this
    // line.
    chain = chain_from_genesis(std::move(genesis));
  }
  print_chain_status(chain);
  // What the file held when we read it: the save below refuses to replace
  // a chain that another process has extended meanwhile.
  const std::string base_tip = block_hash_hex(chain_tip(chain).header);

  fmt::print("\n");
  Mempool mempool = new_mempool();
  fmt::print("✓ Mempool başlatıldı.\n");

  fmt::print("\n▶  4. 3 Blok Mine Ediliyor (difficulty=4)...\n");
  std::fflush(stdout);
  for (int i = 1; i <= kDemoBlocks; ++i) {
    // Each block is built on the chain as it stands now, so the append below has to succeed before
    // the next pass can build on this block.
    Block block = mine_coinbase_block(chain, TEST_MINER_ADDRESS);
    // Read before the block is moved into append_block. The first transaction is the coinbase; the
    // division into a double is for display only.
    const double reward = static_cast<double>(total_output_value(block.transactions.front())) /
                          static_cast<double>(COIN);
    if (auto appended = append_block(chain, std::move(block)); !appended) {
      fmt::print("   Blok #{} HATA: {}\n", i, appended.error());
      continue;
    }
    fmt::print("   Blok #{} ✓  Hash: {}...  Ödül: {:.4f} QELN\n", i,
               block_hash_hex(chain_tip(chain).header).substr(0, 16), reward);
    std::fflush(stdout);
  }

  fmt::print("\n▶  4.1 Demo Transfer İşlemi Oluşturuluyor...\n");
  auto transfer = build_demo_transfer(chain, TEST_MINER_ADDRESS, DEMO_RECEIVER_ADDRESS, kDemoTransferAmount,
                                      kDemoTransferFee);
  if (!transfer) {
    fmt::print("   Transfer için uygun UTXO bulunamadı.\n");
  } else if (auto added = add_to_mempool(mempool, std::move(*transfer), chain.utxos, chain.blocks.size()); !added) {
    fmt::print("   Mempool HATA: {}\n", added.error());
  } else {
    fmt::print("   ✓ Transfer mempool'a eklendi: {}\n", *added);
  }

  fmt::print("\n▶  5. Final Zincir Durumu:\n");
  print_chain_status(chain);

  fmt::print("\n");
  std::fflush(stdout);
  // With a file that was missing, base_tip is the hash of the fresh genesis block; otherwise it is
  // the tip that was loaded, not the one just mined.
  auto saved = commit_chain_extension(chain_path, missing, base_tip, chain, nullptr, {});
  if (!saved) panic(fmt::format("Chain kaydedilemedi: {}", saved.error().message));
  fmt::print("✓ Zincir dosyaya kaydedildi.\n");
  fmt::print("✓  MVP-0 + MVP-1 başarıyla tamamlandı.\n");
  fmt::print("   Sonraki: MVP-2 — P2P ağ katmanı ve kalıcı depolama\n");
  fmt::print("\n");
  return 0;
}

}  // namespace

CommandResult run_demo(const CommandContext& ctx, std::span<const std::string>) {
  // The path is copied into the job, which therefore does not depend on ctx.
  auto job = [chain = ctx.config.node.chain_path] { return demo(chain); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace qeln
