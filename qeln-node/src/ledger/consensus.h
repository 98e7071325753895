#pragma once
// The numeric rules every node applies identically: the difficulty the next
// block must carry, the subsidy a block may mint for the supply before it,
// how a coinbase may split subsidy and fees, and the one genesis block.
// Pure functions of their arguments (print_genesis_block aside).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

inline constexpr std::uint64_t COIN = 100'000'000;
inline constexpr std::uint64_t MAX_SUPPLY = 10'000'000'000'000'000;     // 10^16 base units
inline constexpr std::uint64_t GENESIS_PREMINE = 100'000'000'000'000;   // 10^14 base units
inline constexpr std::uint32_t GENESIS_VERSION = 1;
inline constexpr std::uint64_t GENESIS_TIMESTAMP = 1700000000;
inline constexpr std::uint32_t GENESIS_DIFFICULTY = 4;
inline constexpr std::uint64_t RETARGET_INTERVAL = 60;
inline constexpr std::uint64_t RETARGET_WINDOW_SECONDS = 18000;   // 300 s per block
inline constexpr std::int64_t MAX_DIFFICULTY_STEP = 2;
inline constexpr std::uint32_t MIN_DIFFICULTY = 1;
inline constexpr std::uint32_t MAX_DIFFICULTY = 250;
inline constexpr std::uint64_t COINBASE_MATURITY = 2;
// Non-coinbase inputs without a public key pass unsigned in blocks up to
// this height, and only while a chain is replayed from genesis.
inline constexpr std::uint64_t LEGACY_UNSIGNED_MAX_HEIGHT = 60;

// The address of the text "QELN testnet treasury" taken as if it were a
// public key's hex text. No key hashes to it, so nobody can spend from it.
// It receives the premine and the treasury share of fees; it is part of the
// genesis block, so changing it makes another network.
inline constexpr std::string_view TREASURY_ADDRESS = "tqeln17mzvsjxvtg9d7x7xxg66ca8uqsu5adxk0wvjez";

// Difficulty that the block at `next_height` must carry on top of `blocks`
// (normally next_height == blocks.size()). 4 when there is no block at
// next_height - 1; the parent's difficulty except at multiples of 60, where
// the last 60 blocks' time span moves it by at most 2 within 1..250.
std::uint32_t next_difficulty(std::span<const Block> blocks, std::uint64_t next_height);
// The same from the two headers it reads: the parent (at next_height - 1,
// next_height >= 1) and, at a multiple of 60, the header 60 below
// next_height (ignored, and may be null, elsewhere).
std::uint32_t next_difficulty_of(const BlockHeader& parent, const BlockHeader* window_first,
                                 std::uint64_t next_height);

// subsidy(S): what the next block may mint when S base units circulate.
// Never takes the supply past MAX_SUPPLY; 0 from MAX_SUPPLY on.
std::uint64_t subsidy_for_supply(std::uint64_t supply);
// subsidy_for_supply of the chain's circulating supply.
std::uint64_t block_subsidy(const Chain& chain);
// The same rule in coins (the supply rounded to base units first).
double block_subsidy_coins(double supply_coins);

// Total fee of a block's transactions priced against `utxos` as it was
// before the block (an input missing from it, such as an output made
// earlier in the same block, counts 0). Saturating sums; coinbases add 0.
std::uint64_t block_fees(const UtxoSet& utxos, std::span<const Transaction> transactions);

// Accepts the coinbase outputs when the first (miner) pays at most
// subsidy + 70% of fees and, from 5 units of fees on, the second pays at
// most 20% of fees to TREASURY_ADDRESS; no further outputs.
Status check_coinbase_payout(std::span<const TxOutput> outputs, std::uint64_t subsidy, std::uint64_t fees);

// The genesis block: the premine to TREASURY_ADDRESS, mined from nonce 0.
Block build_genesis_block();
// Checks `block` against the genesis rules; on success adds its coinbase
// outputs to `utxos` and returns GENESIS_PREMINE. On failure `utxos` is
// unchanged.
Result<std::uint64_t> validate_genesis_block(UtxoSet& utxos, const Block& block);

// The genesis banner (each line ending with a line feed); print_genesis_block
// writes it to standard output.
std::string format_genesis_block(const Block& block);
void print_genesis_block(const Block& block);

}  // namespace qeln
