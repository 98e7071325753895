/*
 * Turns a token into a prefixed, sealed string and back, with a key chosen by where one can be
 * had. Sealing asks the keyring first and falls back to a key derived from the machine key file;
 * the prefix it writes records which was used. Opening follows that prefix to one key source and
 * tries no other. Sealing may create a folder, a key file or a keyring entry, while opening
 * creates nothing, since a new key could not open an old value. The legacy key must outlive the
 * last stored v1 value, so retiring it comes after the resealed token is saved.
 */
#include "settings/token_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "ledger/descriptor.h"
#include "ledger/files.h"
#include "ledger/secret.h"
#include "settings/keyring.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Authenticated with every v1 value: any change to this text makes the tag check fail for v1
// tokens already stored.
constexpr std::string_view kLegacyAad = "qeln-desktop duckdns_token v1";
// Feeds the key derivation, so changing it changes every machine key and leaves tokens sealed
// under the old ones unopenable.
constexpr std::string_view kMachineKeyInfo = "qeln-desktop duckdns_token machine key";

// Exactly kKeyBytes from the file, else none.
std::optional<Secret> read_key_file(const std::filesystem::path& key_file) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, so a linked key file counts as
  // unusable.
  const Descriptor file(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  Secret key = Secret::zeros(kKeyBytes);
  unsigned char extra = 0;
  const ssize_t n = ::read(file.get(), key.bytes().data(), kKeyBytes);
  // The one-byte read proves the file ends at 32 bytes. A 32-byte file gives n = 32 and more = 0;
  // a 33-byte file gives more = 1 and is refused; a 31-byte file fails on n without a second read.
  // A read error gives -1 and is refused as well.
  const ssize_t more = n == static_cast<ssize_t>(kKeyBytes) ? ::read(file.get(), &extra, 1) : 0;
  if (n != static_cast<ssize_t>(kKeyBytes) || more != 0) return std::nullopt;
  return key;
}

Result<Secret> random_key() {
  Secret key = Secret::zeros(kKeyBytes);
  if (RAND_bytes(key.bytes().data(), static_cast<int>(kKeyBytes)) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  return key;
}

// O_EXCL lets one process create the file; one that comes second reads the first one's key, so
// both seal under the same bytes. If that file does not yield a key, the caller gets the "exists"
// error text.
Result<Secret> create_key_file(const std::filesystem::path& key_file) {
  auto key = random_key();
  if (!key) return key;
  Descriptor file(::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) {
    // Saved now because read_key_file makes system calls that can overwrite errno.
    const int err = errno;
    // Another process made it first: use that one.
    if (err == EEXIST) {
      if (auto existing = read_key_file(key_file)) return std::move(*existing);
    }
    return std::unexpected(std::string(std::strerror(err)));
  }
  auto written = write_fd_fully(file.get(), key->view());
  // Flushed before the key is handed out: a token sealed under a key whose bytes were lost in a
  // crash could not be opened again. errno is copied before the descriptor closes, as closing may
  // change it, and is used only when the sync failed.
  const bool synced = ::fsync(file.get()) == 0;
  const int sync_err = errno;
  file.reset();
  if (!written) return std::unexpected(written.error().message);
  if (!synced) return std::unexpected(std::string(std::strerror(sync_err)));
  return key;
}

// An unreadable or blank file passes the turn to the next one, so the order of the list matters: a
// different id derives a different key. Surrounding whitespace is cut, so "abc\n" gives begin 0,
// end 2 and "abc", and a trailing newline does not affect the key.
std::optional<std::string> machine_id(const TokenKeyPlaces& places) {
  for (const auto& file : places.machine_id_files) {
    auto text = read_file_utf8(file, 4096);
    if (!text) continue;
    const auto begin = text->find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) continue;
    const auto end = text->find_last_not_of(" \t\r\n");
    return text->substr(begin, end - begin + 1);
  }
  return std::nullopt;
}

// HKDF-SHA256 of the key file's bytes, bound to the machine and the user.
Result<Secret> bind_to_machine(const Secret& file_key, const TokenKeyPlaces& places) {
  auto id = machine_id(places);
  if (!id) {
    return std::unexpected("no machine id in " +
                           (places.machine_id_files.empty() ? std::string("(none)")
                                                            : places.machine_id_files.front().string()));
  }
  // The zero bytes keep the fields apart. Without the second one, id "ab1" with uid 2 and id "ab"
  // with uid 12 would both end in "ab12" and derive the same key.
  std::string info(kMachineKeyInfo);
  info += '\0';
  info += *id;
  info += '\0';
  info += std::to_string(places.uid);
  // A failed fetch leaves both pointers null, and the check on ctx before deriving turns that into
  // an error.
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                 EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest, info and file_key must stay alive and
  // unchanged until the derivation is done. The digest length 0 tells OpenSSL to measure the
  // string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(file_key.bytes().data()),
                                        file_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Secret key = Secret::zeros(kKeyBytes);
  if (!ctx || EVP_KDF_derive(ctx.get(), key.bytes().data(), kKeyBytes, params) != 1) {
    return std::unexpected(std::string("key derivation failed"));
  }
  return key;
}

// Gets the key file's bytes, making the file if needed, and binds them. The steps depend on their
// order: the folder must exist before the file, and an unusable file must be out of the way before
// create_key_file, whose O_EXCL would fail on it. Tokens sealed under a replaced file no longer
// open.
Result<Secret> machine_key_for_sealing(const TokenKeyPlaces& places) {
  if (!places.key_file) return std::unexpected(std::string("no place for the key file"));
  const std::filesystem::path& key_file = *places.key_file;
  // A bare file name has an empty parent, which ensure_private_folder would report as an error.
  if (key_file.has_parent_path()) {
    if (auto made = ensure_private_folder(key_file.parent_path()); !made) return std::unexpected(made.error());
  }
  auto file_key = read_key_file(key_file);
  if (!file_key) {
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is gone is still found and moved
    // aside.
    if (::lstat(key_file.c_str(), &st) == 0) {
      // Unusable (wrong size, a link): keep it aside, seal under a new key.
      if (auto moved = move_aside_corrupt(key_file); !moved) return std::unexpected(moved.error().message);
    }
    auto created = create_key_file(key_file);
    if (!created) return std::unexpected(created.error());
    file_key = std::move(*created);
  }
  return bind_to_machine(*file_key, places);
}

// Every failure becomes none, which open_sealed_token reports as a value that does not open, not
// as undecided.
std::optional<Secret> machine_key_for_opening(const TokenKeyPlaces& places) {
  if (!places.key_file) return std::nullopt;
  auto file_key = read_key_file(*places.key_file);
  if (!file_key) return std::nullopt;
  auto key = bind_to_machine(*file_key, places);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// The keyring's key, made and stored there when it has none; none when the
// keyring does not answer, is locked or cannot store. A locked keyring may
// hold the key of tokens sealed before: a fresh key stored over it once
// unlocked would leave them unopenable, so none is made then.
std::optional<Secret> keyring_key_for_sealing(const TokenKeyPlaces& places) {
  // Making a new key takes three keyring calls, each with its own limit: with the default 2000 ms
  // the whole can last about 6 seconds. Each none returned here sends seal_token on to the machine
  // key.
  KeyringKey found = keyring_lookup_token_key(places.keyring_limit);
  if (found.answer == KeyringAnswer::found) return std::move(found.key);
  if (found.answer != KeyringAnswer::absent) return std::nullopt;
  auto fresh = random_key();
  if (!fresh) return std::nullopt;
  if (!keyring_store_token_key(*fresh, places.keyring_limit)) return std::nullopt;
  // Another process may have stored its key at the same moment: the one
  // the keyring kept is the one to use.
  KeyringKey kept = keyring_lookup_token_key(places.keyring_limit);
  // A key that cannot be read back is not used, so no token is sealed under one the keyring did
  // not confirm.
  if (kept.answer != KeyringAnswer::found) return std::nullopt;
  return std::move(kept.key);
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Four characters for each started group of three bytes: 64 bytes give 4 * (66 / 3) = 88.
  // EVP_EncodeBlock also writes a closing zero after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "QQ=="
  // decodes to 3 and leaves 1. The double sign is tested first because such text also ends with a
  // single one.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The prefix is the associated data of the newer forms, so a value cannot
// pass for the other kind.
std::string_view aad_of(std::string_view prefix) { return prefix == kLegacySealedPrefix ? kLegacyAad : prefix; }

Result<std::string> seal_with(std::string_view prefix, const Secret& key, std::string_view plain) {
  const std::string_view aad = aad_of(prefix);
  // Nonce, ciphertext and tag in one buffer: a 36-byte token takes 12 + 36 + 16 = 64 bytes, with
  // the tag at offset 48. The nonce is drawn anew on each call, because two values under one key
  // must not share it.
  std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceBytes)) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed by the cipher interface: associated data goes in first, with a null output,
  // then the text, and the tag exists only after the final step. The first failure stops the
  // chain.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), sealed.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          sealed.data() + kNonceBytes + plain.size()) == 1;
  if (!ok) return std::unexpected(std::string("token encryption failed"));
  return std::string(prefix) + base64(sealed);
}

// The stored value must begin with the prefix, as its length is cut off unchecked;
// open_sealed_token tests that before each call.
std::optional<std::string> open_with(std::string_view prefix, const Secret& key, std::string_view stored) {
  const std::string_view aad = aad_of(prefix);
  auto sealed = unbase64(stored.substr(prefix.size()));
  // Fewer than 28 bytes cannot hold nonce and tag, and would make the unsigned subtraction below
  // wrap around.
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t plain_size = sealed->size() - kNonceBytes - kTagBytes;
  std::string plain(plain_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(plain.data());
  // The text is written to the buffer before it is verified; the final step compares the tag,
  // which must be set by then. A wrong key, prefix or altered byte fails there.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), sealed->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed->data() + kNonceBytes, static_cast<int>(plain_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                          sealed->data() + kNonceBytes + plain_size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // The buffer may hold decrypted but unverified text, so it is wiped before it is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

// Tests the mark shared by all forms, so a value like "qeln-sealed-v3:x" counts as sealed although
// open_sealed_token has no key for it and returns none.
bool is_sealed_token(std::string_view stored) { return stored.starts_with(kSealedTokenMark); }

Result<std::string> seal_token(const TokenKeyPlaces& places, std::string_view plain) {
  if (plain.empty()) return std::string();
  if (places.use_keyring) {
    // Once the keyring gives a key, an encryption failure is returned as it is; the machine key is
    // tried only when there was no keyring key.
    if (auto key = keyring_key_for_sealing(places)) return seal_with(kKeyringSealedPrefix, *key, plain);
  }
  auto key = machine_key_for_sealing(places);
  if (!key) return std::unexpected("token key: " + key.error());
  return seal_with(kMachineSealedPrefix, *key, plain);
}

OpenedToken open_sealed_token(const TokenKeyPlaces& places, std::string_view stored) {
  if (stored.starts_with(kKeyringSealedPrefix)) {
    // With the keyring switched off the answer is final, not undecided: waiting would not change
    // it.
    if (!places.use_keyring) return {};
    KeyringKey found = keyring_lookup_token_key(places.keyring_limit);
    // Silent or locked: the key may still open it later.
    if (found.answer == KeyringAnswer::no_answer || found.answer == KeyringAnswer::locked) {
      return OpenedToken{std::nullopt, true};
    }
    if (found.answer != KeyringAnswer::found) return {};
    return OpenedToken{open_with(kKeyringSealedPrefix, found.key, stored), false};
  }
  if (stored.starts_with(kMachineSealedPrefix)) {
    auto key = machine_key_for_opening(places);
    if (!key) return {};
    return OpenedToken{open_with(kMachineSealedPrefix, *key, stored), false};
  }
  if (stored.starts_with(kLegacySealedPrefix)) {
    if (!places.legacy_key_file) return {};
    auto key = read_key_file(*places.legacy_key_file);
    if (!key) return {};
    // v1 values were sealed under the file's raw bytes, so the key is used without binding it to
    // the machine.
    return OpenedToken{open_with(kLegacySealedPrefix, *key, stored), false};
  }
  return {};
}

void retire_legacy_token_key(const TokenKeyPlaces& places) {
  if (!places.legacy_key_file) return;
  std::error_code ec;
  // The error code keeps a failed removal from throwing, and it is dropped: the caller is not told
  // that the file remains.
  std::filesystem::remove(*places.legacy_key_file, ec);
}

}  // namespace qeln::desktop
