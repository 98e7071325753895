#pragma once
// The dynamic-DNS token's key in the user's Secret Service keyring (GNOME
// Keyring, KWallet) through libsecret. Each call runs on a thread of its own
// and is given up (cancelled) after `limit`, so a keyring that hangs or waits
// on an unlock prompt holds the caller that long at most. Once the keyring
// has not answered, this process asks it no more.

#include <chrono>
#include <string>

#include "ledger/error.h"
#include "ledger/secret.h"

namespace qeln::desktop {

enum class KeyringAnswer {
  found,      // the key is in `key`
  absent,     // the keyring answered, is unlocked and holds no key
  locked,     // the key may be there, in an item or collection that is locked
  no_answer,  // no keyring, an error, or no answer in time (`why`)
};

struct KeyringKey {
  KeyringAnswer answer = KeyringAnswer::no_answer;
  Secret key;
  std::string why;
};

// The stored key of this user (32 bytes), looked up without creating one
// and without unlocking anything.
KeyringKey keyring_lookup_token_key(std::chrono::milliseconds limit);

// Stores `key` (32 bytes) as this user's key in the default collection,
// replacing an earlier one.
Status keyring_store_token_key(const Secret& key, std::chrono::milliseconds limit);

}  // namespace qeln::desktop
