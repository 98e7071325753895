#include "settings/token_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "ledger/files.h"

namespace qeln::desktop {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kAad = "qeln-desktop duckdns_token v1";

// Key bytes wiped when dropped.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<Key> read_key(const std::filesystem::path& key_file) {
  const int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Key key;
  unsigned char extra = 0;
  const ssize_t n = ::read(fd, key.bytes.data(), key.bytes.size());
  const ssize_t more = n == static_cast<ssize_t>(kKeyBytes) ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes) || more != 0) return std::nullopt;
  return key;
}

Result<Key> create_key(const std::filesystem::path& key_file) {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    // Another process made it first: use that one.
    if (err == EEXIST) {
      if (auto existing = read_key(key_file)) return std::move(*existing);
    }
    return std::unexpected(std::string(std::strerror(err)));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  auto written = write_fd_fully(fd, bytes);
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return std::unexpected(written.error().message);
  if (!synced) return std::unexpected(std::string(std::strerror(errno)));
  return key;
}

Result<Key> key_for_sealing(const std::filesystem::path& key_file) {
  if (auto key = read_key(key_file)) return std::move(*key);
  struct stat st {};
  if (::lstat(key_file.c_str(), &st) == 0) {
    // Unusable (wrong size, a link): keep it aside, seal under a new key.
    if (auto moved = move_aside_corrupt(key_file); !moved) return std::unexpected(moved.error().message);
  }
  return create_key(key_file);
}

std::string base64(const std::vector<unsigned char>& bytes) {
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

}  // namespace

bool is_sealed_token(std::string_view stored) { return stored.starts_with(kSealedTokenPrefix); }

Result<std::string> seal_token(const std::filesystem::path& key_file, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = key_for_sealing(key_file);
  if (!key) return std::unexpected("token key: " + key.error());
  std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceBytes)) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->bytes.data(), sealed.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          sealed.data() + kNonceBytes + plain.size()) == 1;
  if (!ok) return std::unexpected(std::string("token encryption failed"));
  return std::string(kSealedTokenPrefix) + base64(sealed);
}

std::optional<std::string> open_sealed_token(const std::filesystem::path& key_file, std::string_view stored) {
  if (!is_sealed_token(stored)) return std::nullopt;
  auto sealed = unbase64(stored.substr(kSealedTokenPrefix.size()));
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return std::nullopt;
  auto key = read_key(key_file);
  if (!key) return std::nullopt;
  const std::size_t plain_size = sealed->size() - kNonceBytes - kTagBytes;
  std::string plain(plain_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->bytes.data(), sealed->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed->data() + kNonceBytes, static_cast<int>(plain_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                          sealed->data() + kNonceBytes + plain_size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace qeln::desktop
