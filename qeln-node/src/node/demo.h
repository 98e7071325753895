#pragma once
// The console walk-through of the ledger (the --demo command): its texts
// and its unsigned example transfer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/records.h"

namespace qeln {

// The placeholder receiver of the example transfer (no valid bech32).
inline constexpr std::string_view DEMO_RECEIVER_ADDRESS = "tqeln1bob000000000000000000000000000000";
inline constexpr std::uint64_t kDemoTransferAmount = 10'000'000;
inline constexpr std::uint64_t kDemoTransferFee = 1'000;

// A transfer from some output of `sender` (whichever the set yields first):
// `amount` to `receiver`, change back when the output is worth more than
// amount + fee, one input signed with the text "demo-signature" and no
// public key, so no node admits it. Nothing when the sender has no output
// or it is worth less than amount + fee.
std::optional<Transaction> build_demo_transfer(const Chain& chain, std::string_view sender,
                                               std::string_view receiver, std::uint64_t amount, std::uint64_t fee);

// The banner box, from its leading blank line on.
std::string format_demo_banner();

// The emission section: title, R0 and Lambda, then the reward table for
// five supplies. Columns are padded by characters, not bytes.
std::string format_emission_table();

}  // namespace qeln
