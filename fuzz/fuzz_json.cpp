// libFuzzer target for the JSON reader: arbitrary bytes as a chain, block,
// transaction, wallet file and generic value. Whatever reads must write and
// read back to the same record in both styles; whatever fails must fail with
// a positioned message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/wallet.h"

namespace {

using qeln::json::Style;

void check_error(const std::string& message) {
  if (message.find(" at line ") == std::string::npos) __builtin_trap();
}

template <class T, class Parse>
void round_trip(std::string_view text, Parse parse) {
  auto value = parse(text);
  if (!value) {
    check_error(value.error());
    return;
  }
  for (Style style : {Style::compact, Style::pretty}) {
    const std::string written = qeln::json::to_json(*value, style);
    auto again = parse(written);
    if (!again || !(*again == *value)) __builtin_trap();
    // Canonical text is a fixed point, except where an unordered map may
    // list its members in another order.
    if constexpr (!std::is_same_v<T, qeln::Chain>) {
      if (qeln::json::to_json(*again, style) != written) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<qeln::Chain>(text, qeln::parse_chain_json);
  round_trip<qeln::Block>(text, qeln::parse_block_json);
  round_trip<qeln::Transaction>(text, qeln::parse_transaction_json);
  round_trip<qeln::WalletFile>(text, qeln::parse_wallet_json);
  round_trip<qeln::json::Value>(text, [](std::string_view t) { return qeln::json::parse<qeln::json::Value>(t); });
  return 0;
}
