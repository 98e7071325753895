#pragma once
// Error values shared by every subsystem. Failures are values; only panics
// (see panic.h) are exceptions.

#include <expected>
#include <string>

namespace qeln {

// A fallible operation returns its value or a message.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// A failure whose callers tell kinds apart (a missing file from an invalid
// one, a moved tip from a refused block): they branch on `kind`, never on
// the wording of `message`, which is the text people see.
template <class K>
struct Error {
  using Kind = K;
  K kind{};
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// Kinds of file errors that callers tell apart (a missing chain file is
// created, an invalid one is reported).
enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  invalid_input,
  invalid_data,
  write_zero,
  interrupted,
  other,
};

using IoError = Error<IoErrorKind>;

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// Builds an IoError from an errno value, with the operating system's text.
IoError io_error_from_errno(int err);

}  // namespace qeln
