#pragma once
// Secret bytes: private keys, recovery phrases, passwords, derived keys,
// session tokens. One owner at a time; the bytes are wiped (OPENSSL_cleanse)
// whenever they are dropped, replaced or moved away. A Secret never shows
// itself: no formatter, no stream output, no conversion. Code that must use
// or show the bytes asks for them by name (view(), bytes()), so every such
// place is visible in the source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ledger/json_record.h"

namespace qeln {

class Secret {
 public:
  Secret() = default;
  // Copies the text; the caller's copy is the caller's to drop.
  explicit Secret(std::string_view text);
  // Takes the text over; what the move leaves behind in `text` is wiped.
  explicit Secret(std::string&& text) noexcept;
  explicit Secret(const char* text) : Secret(std::string_view(text)) {}
  // `size` zero bytes, to be filled through bytes().
  static Secret zeros(std::size_t size);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::string_view view() const noexcept { return text_; }
  std::span<std::uint8_t> bytes() noexcept;
  std::span<const std::uint8_t> bytes() const noexcept;
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  // Appends text; a buffer outgrown on the way is wiped before it is freed.
  void append(std::string_view text);
  // A second owner of the same bytes (a session copied out of its table).
  Secret clone() const { return Secret(view()); }
  // Wipes the bytes now; the secret is empty afterwards.
  void wipe() noexcept;

  // Byte for byte, in a time that does not depend on where they differ.
  friend bool operator==(const Secret& a, const Secret& b) noexcept;
  friend bool operator==(const Secret& a, std::string_view b) noexcept;

 private:
  std::string text_;
};

// Overwrites memory in a way the compiler cannot drop (OPENSSL_cleanse).
// For the few buffers that carried a secret without being one: the HTTP
// reply writer's.
void wipe_memory(void* data, std::size_t size) noexcept;
// Wipes the string's whole buffer (capacity included), then empties it.
void wipe_memory(std::string& text) noexcept;

namespace json {

// A secret is a JSON string.
template <>
struct Codec<Secret> {
  static bool read(Reader& r, Secret& out);
  static void write(Writer& w, const Secret& v) { w.string(v.view()); }
};

}  // namespace json

}  // namespace qeln
