#pragma once
// The profile file: its records, how it is read and written whole, the
// locked load-change-save cycle every writer goes through, and the small
// operations on user names and records that every profile operation uses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/parallel.h"
#include "profile/custody.h"

namespace qeln {

// One profile. Fields 1-7 are required on reading; 8-13 (the recovery data)
// read as "" when absent. Written in this order, all thirteen always.
struct ProfileRecord {
  std::string username;
  std::string wallet_address;
  std::string public_key;
  std::string password_salt_hex;
  std::string password_hash_hex;
  std::string encryption_salt_hex;
  std::string encrypted_private_key_hex;
  std::string recovery_salt_hex;
  std::string recovery_hash_hex;
  std::string recovery_encryption_salt_hex;
  std::string recovery_encrypted_private_key_hex;
  std::string recovery_phrase_encryption_salt_hex;
  std::string recovery_phrase_encrypted_hex;

  bool operator==(const ProfileRecord&) const = default;
};

// The whole file; records in the order they were added.
struct ProfileStore {
  std::vector<ProfileRecord> profiles;
};

// Receives lines the caller should log (events that do not fail the
// operation). Lines never carry a password, key or phrase.
using ProfileEventSink = std::function<void(std::string_view line)>;

// Settings shared by the profile operations.
struct ProfileOptions {
  // Count for the hashes and payloads an operation writes; only tests and
  // benchmarks lower it.
  std::uint32_t kdf_iterations = kKdfIterations;
  // Empty: lines go to standard error.
  ProfileEventSink report;
  // Runs an operation's independent key stretchings (sign-up's five, the
  // recovery search's one per record). Empty: the process's runner.
  ParallelFor parallel;
};

// Sets the process's runner of key stretchings; until then they run one
// after another on the caller's thread. Call at start-up.
void set_profile_key_runner(ParallelFor run);

// The runner an operation with these options uses.
ParallelFor profile_key_runner(const ProfileOptions& options);

// Hands `line` to the options' sink (or standard error).
void report_profile_event(const ProfileOptions& options, std::string_view line);

// The file form: pretty JSON, two-space indentation, no final line break.
std::string serialize_profile_store(const ProfileStore& store);

// Reads the file form; the error is the JSON reader's message.
Result<ProfileStore> parse_profile_store(std::string_view text);

// A missing file is an empty store. Errors: the system's read error,
// "stream did not contain valid UTF-8", "profile store parse failed: {}".
Result<ProfileStore> load_profile_store(const std::filesystem::path& path);

enum class OnUnparsable {
  fail,        // the load error ends the operation
  move_aside,  // the file is moved aside (and reported) before a new one is written
};

// As above; with OnUnparsable::move_aside an unparsable file reads as an
// empty store, for an operation whose locked update will move it aside.
Result<ProfileStore> load_profile_store(const std::filesystem::path& path,
                                        OnUnparsable on_unparsable);

// Writes the whole store (mode 0600) through the atomic writer.
Status save_profile_store(const std::filesystem::path& path, const ProfileStore& store);

// Why a locked update did not complete: the failing step, with its raw text.
enum class ProfileUpdateStage { load, change, save };
using ProfileUpdateError = Error<ProfileUpdateStage>;

// "profile store load failed: {}", the change's own text, or
// "profile store save failed: {}".
std::string profile_update_text(const ProfileUpdateError& error);

// Failures of the profile operations whose callers answer some of them in
// words of their own; every other failure is `other`, shown as it is.
enum class ProfileErrorKind {
  other,
  phrase_not_recognized,  // "recovery phrase not recognized"
  phrase_not_available,   // "recovery phrase not available"
};
using ProfileError = Error<ProfileErrorKind>;
template <class T>
using ProfileResult = std::expected<T, ProfileError>;

inline ProfileError profile_error(std::string message, ProfileErrorKind kind = ProfileErrorKind::other) {
  return {kind, std::move(message)};
}

// One load-change-save cycle under the profile file's lock: loads a fresh
// store, runs `change` on it and saves when it returns true. Run nothing
// slow (key stretching) inside `change`.
std::expected<void, ProfileUpdateError> update_profile_store(
    const std::filesystem::path& path, const ProfileOptions& options, OnUnparsable on_unparsable,
    const std::function<Result<bool>(ProfileStore&)>& change);

// The first record whose name equals `username` with ASCII letters compared
// without case (other bytes as they are); callers pass a validated name.
const ProfileRecord* find_profile_by_username(const std::vector<ProfileRecord>& records,
                                              std::string_view username);
ProfileRecord* find_profile_by_username(std::vector<ProfileRecord>& records,
                                        std::string_view username);

// Trims Unicode white space. Errors: "username is required",
// "username too long" (more than 64 bytes).
Result<std::string> validate_username(std::string_view text);

// What the transfer route checks a session against.
struct ProfileIdentity {
  std::string username;
  std::string wallet_address;
  std::string public_key;
};

// The stored name, address and key of a profile. Errors: those of
// validate_username, "profile store load failed: {}", "profile not found".
Result<ProfileIdentity> load_profile_record(const std::filesystem::path& path,
                                            std::string_view username);

// An independent copy of all thirteen fields.
ProfileRecord copy_profile_record(const ProfileRecord& record);

}  // namespace qeln
