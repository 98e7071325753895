/*
 * Puts a wipe at the points where Secret's string buffer changes hands. Both wipe_memory overloads
 * end in OPENSSL_cleanse; the moves, the destructor and wipe() go through the string overload, and
 * append() does its own growing so that std::string does not free a buffer still holding the
 * bytes.
 */
#include "ledger/secret.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qeln {

void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_memory(std::string& text) noexcept {
  // Bytes between size and capacity may still hold an older, longer text;
  // growing to the capacity never reallocates.
  text.resize(text.capacity());
  wipe_memory(text.data(), text.size());
  text.clear();
}

Secret::Secret(std::string_view text) : text_(text) {}

// A short text lives inside the string object itself, so moving it copies the bytes and can leave
// them behind in `text`.
Secret::Secret(std::string&& text) noexcept : text_(std::move(text)) { wipe_memory(text); }

Secret Secret::zeros(std::size_t size) {
  Secret s;
  s.text_.assign(size, '\0');
  return s;
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this test a self-move would wipe the bytes it is meant to keep.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

std::span<std::uint8_t> Secret::bytes() noexcept {
  return {reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()};
}

std::span<const std::uint8_t> Secret::bytes() const noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
}

void Secret::append(std::string_view text) {
  if (text_.size() + text.size() > text_.capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * text_.capacity(), text_.size() + text.size()));
    // Assigned after reserve(), so the copy lands in the larger buffer and text_ still owns the
    // old one for wiping. With capacity 15, 10 bytes held and 10 to add, 30 are reserved.
    grown = text_;
    wipe_memory(text_);
    text_ = std::move(grown);
  }
  text_.append(text);
}

void Secret::wipe() noexcept { wipe_memory(text_); }

bool operator==(const Secret& a, const Secret& b) noexcept { return a == b.view(); }

bool operator==(const Secret& a, std::string_view b) noexcept {
  // CRYPTO_memcmp reads b.size() bytes from both sides, so sizes must match first; unequal lengths
  // return at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.text_.data(), b.data(), b.size()) == 0;
}

namespace json {

bool Codec<Secret>::read(Reader& r, Secret& out) {
  std::string text;
  const bool ok = r.read_string(text);
  out = Secret(std::move(text));
  return ok;
}

}  // namespace json

}  // namespace qeln
