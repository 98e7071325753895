#pragma once
// The dynamic-DNS token is never stored in the clear: the settings file holds
// it sealed with ChaCha20-Poly1305 as "<prefix>" + base64(nonce | ciphertext |
// tag). The key is this user's, on this machine, and never lies in the data
// folder, so a copy of the folder carries no way to open the token:
// - "qeln-sealed-v2-keyring:": a random key in the user's Secret Service
//   keyring, used whenever the keyring answers;
// - "qeln-sealed-v2-machine:": otherwise a key derived from a random 0600 key
//   file outside the data folder, /etc/machine-id and the uid, so the file
//   opens nothing for another user or on another machine;
// - "qeln-sealed-v1:" (read only): earlier versions kept a raw key file
//   beside the settings; such a token is opened with it and sealed anew by
//   the next save, which then removes that key.
// Any value starting "qeln-sealed-" is the sealed form; anything else is a
// plain token (older files, or edited by hand).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"

namespace qeln::desktop {

inline constexpr std::string_view kSealedTokenMark = "qeln-sealed-";
inline constexpr std::string_view kKeyringSealedPrefix = "qeln-sealed-v2-keyring:";
inline constexpr std::string_view kMachineSealedPrefix = "qeln-sealed-v2-machine:";
inline constexpr std::string_view kLegacySealedPrefix = "qeln-sealed-v1:";

// Where the sealing keys are.
struct TokenKeyPlaces {
  bool use_keyring = true;
  // How long one keyring call may take before the key file is used instead.
  std::chrono::milliseconds keyring_limit{2000};
  // The machine-bound key file; none: there is no place for one.
  std::optional<std::filesystem::path> key_file;
  // The first of these that holds a machine id is used.
  std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  uid_t uid = ::getuid();
  // Earlier versions' key beside the settings file (read, then removed).
  std::optional<std::filesystem::path> legacy_key_file;
};

bool is_sealed_token(std::string_view stored);

// Seals `plain` under the keyring's key, else the machine-bound key (the
// key file is created 0600 when missing; an unusable one is kept aside). An
// empty token stays empty. Fails when neither key can be had.
Result<std::string> seal_token(const TokenKeyPlaces& places, std::string_view plain);

struct OpenedToken {
  // None when the key is missing or the value does not open (another
  // user's or machine's file, a keyring that does not answer).
  std::optional<std::string> plain;
  // The keyring did not answer or is locked: the value may still open later.
  bool undecided = false;
};
OpenedToken open_sealed_token(const TokenKeyPlaces& places, std::string_view stored);

// Removes earlier versions' key once the file no longer needs it.
void retire_legacy_token_key(const TokenKeyPlaces& places);

}  // namespace qeln::desktop
