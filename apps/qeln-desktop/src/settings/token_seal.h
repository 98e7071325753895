#pragma once
// The dynamic-DNS token is never stored in the clear: the settings file holds
// it sealed with ChaCha20-Poly1305 under a random per-user key kept in a 0600
// file beside it, as "qeln-sealed-v1:" + base64(nonce | ciphertext | tag).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"

namespace qeln::desktop {

inline constexpr std::string_view kSealedTokenPrefix = "qeln-sealed-v1:";

bool is_sealed_token(std::string_view stored);

// Seals `plain` under the key in key_file, creating the key (0600) when the
// file is missing or unusable. An empty token stays empty.
Result<std::string> seal_token(const std::filesystem::path& key_file, std::string_view plain);

// A sealed value opened with the key in key_file: none when the key is
// missing or the value does not open (another user's or machine's file).
std::optional<std::string> open_sealed_token(const std::filesystem::path& key_file, std::string_view stored);

}  // namespace qeln::desktop
