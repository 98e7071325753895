#pragma once
// The wallet file: one key pair and its address as JSON text.

#include <filesystem>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/json_record.h"
#include "ledger/secret.h"

namespace qeln {

// Values are taken as written; nothing checks that they form a key pair.
struct WalletFile {
  Secret private_key;
  std::string public_key;
  std::string address;
  friend bool operator==(const WalletFile&, const WalletFile&) = default;
};

constexpr auto describe(json::Tag<WalletFile>) {
  return json::record<WalletFile>("WalletFile", json::field("private_key", &WalletFile::private_key),
                                  json::field("public_key", &WalletFile::public_key),
                                  json::field("address", &WalletFile::address));
}

// Parses wallet JSON (object in any order, or an array of the three strings).
// Errors: "Wallet JSON parse edilemedi: {reader message}". Found strings are
// never quoted in the message, so a misplaced key does not leak into logs.
Result<WalletFile> parse_wallet_json(std::string_view text);

// Reads and parses a wallet file. Read failures come back as the file reader
// gave them; a parse failure is IoErrorKind::invalid_data with the message of
// parse_wallet_json. The file text is held as a secret.
IoResult<WalletFile> load_wallet_file(const std::filesystem::path& path);

}  // namespace qeln
