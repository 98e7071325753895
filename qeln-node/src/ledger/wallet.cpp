/*
 * Turns wallet JSON into a WalletFile, from text or from a file; the file route uses the same
 * parser and only rewraps its error.
 */
#include "ledger/wallet.h"

#include "ledger/files.h"

namespace qeln {

Result<WalletFile> parse_wallet_json(std::string_view text) {
  json::Reader reader(text);
  // Must come before the parse, whose error text is passed on to the caller.
  reader.set_hide_found_strings(true);
  auto wallet = json::parse<WalletFile>(reader);
  if (!wallet) return std::unexpected("Wallet JSON parse edilemedi: " + wallet.error());
  return wallet;
}

IoResult<WalletFile> load_wallet_file(const std::filesystem::path& path) {
  const auto text = read_secret_file_utf8(path);
  if (!text) return std::unexpected(text.error());
  auto wallet = parse_wallet_json(text->view());
  if (!wallet) return std::unexpected(IoError{IoErrorKind::invalid_data, wallet.error()});
  return std::move(*wallet);
}

}  // namespace qeln
