/*
 * Keeps the profiles in one JSON file that is read and written whole. Reading sorts failures into
 * unreadable and unparsable, and just the second kind may be answered by starting from an empty
 * store. Changes go through a locked cycle of load, change and save, so that one writer does not
 * undo another's work. The rest looks up and validates user names, picks the runner for key
 * stretching and reports events on one line.
 */
#include "profile/store.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "ledger/files.h"
#include "ledger/text.h"
#include "profile/profile_json.h"

namespace qeln {
namespace {

// Counted in bytes, not characters: 33 two-byte letters make 66 bytes and are too long.
constexpr std::size_t kMaxUsernameBytes = 64;

// The split decides whether a file may be moved aside: an unreadable file may hold good profiles
// and is left in place.
enum class LoadFailureKind { unreadable, unparsable };
using LoadFailure = Error<LoadFailureKind>;

LoadFailure load_failure(bool unparsable, std::string message) {
  return {unparsable ? LoadFailureKind::unparsable : LoadFailureKind::unreadable, std::move(message)};
}

// Shared by the loaders and the locked update. A missing file gives an empty store, so the first
// sign-up needs no file; content the reader reports as invalid data counts as unparsable, like bad
// JSON.
std::expected<ProfileStore, LoadFailure> read_store(const std::filesystem::path& path) {
  auto text = read_file_utf8(path, kMaxSmallStateFileBytes);
  if (!text) {
    if (text.error().kind == IoErrorKind::not_found) return ProfileStore{};
    return std::unexpected(load_failure(text.error().kind == IoErrorKind::invalid_data, text.error().message));
  }
  auto store = parse_profile_store(*text);
  if (!store) {
    return std::unexpected(load_failure(true, fmt::format("profile store parse failed: {}", store.error())));
  }
  return std::move(*store);
}

// Null until a runner is set. Readers take their own shared_ptr, so replacing the runner does not
// destroy one that is being copied.
std::atomic<std::shared_ptr<const ParallelFor>> g_key_runner;

}  // namespace

void set_profile_key_runner(ParallelFor run) {
  g_key_runner.store(std::make_shared<const ParallelFor>(std::move(run)));
}

// The options' runner wins, then the process's, then plain in-order running. An empty function in
// either place counts as not set.
ParallelFor profile_key_runner(const ProfileOptions& options) {
  if (options.parallel) return options.parallel;
  const std::shared_ptr<const ParallelFor> run = g_key_runner.load();
  if (run && *run) return *run;
  return run_in_order;
}

void report_profile_event(const ProfileOptions& options, std::string_view line) {
  // Lines quote user names from imported files: a control character must not
  // start a forged line of its own.
  std::string safe;
  for (const char c : line) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped; as
    // unsigned they pass, and UTF-8 names stay readable. A line feed becomes the four characters
    // \x0A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      safe += fmt::format("\\x{:02X}", byte);
    } else {
      safe += c;
    }
  }
  if (options.report) {
    options.report(safe);
  } else {
    fmt::print(stderr, "{}\n", safe);
  }
}

std::string serialize_profile_store(const ProfileStore& store) {
  return json::to_json(store, json::Style::pretty);
}

Result<ProfileStore> parse_profile_store(std::string_view text) {
  return json::parse<ProfileStore>(text);
}

Result<ProfileStore> load_profile_store(const std::filesystem::path& path) {
  auto store = read_store(path);
  if (!store) return std::unexpected(std::move(store.error().message));
  return std::move(*store);
}

Result<ProfileStore> load_profile_store(const std::filesystem::path& path,
                                        OnUnparsable on_unparsable) {
  auto store = read_store(path);
  if (!store) {
    // Nothing is moved or reported here; the file stays until update_profile_store meets it under
    // the lock.
    if (store.error().kind == LoadFailureKind::unparsable && on_unparsable == OnUnparsable::move_aside) return ProfileStore{};
    return std::unexpected(std::move(store.error().message));
  }
  return std::move(*store);
}

// Replaces the whole file, so saving a store that was loaded outside the lock would drop records
// written since.
Status save_profile_store(const std::filesystem::path& path, const ProfileStore& store) {
  auto written = write_file_atomic(path, serialize_profile_store(store), FileMode::secret);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

std::string profile_update_text(const ProfileUpdateError& error) {
  switch (error.kind) {
    case ProfileUpdateStage::load: return fmt::format("profile store load failed: {}", error.message);
    case ProfileUpdateStage::save: return fmt::format("profile store save failed: {}", error.message);
    case ProfileUpdateStage::change: break;
  }
  return error.message;
}

std::expected<void, ProfileUpdateError> update_profile_store(
    const std::filesystem::path& path, const ProfileOptions& options, OnUnparsable on_unparsable,
    const std::function<Result<bool>(ProfileStore&)>& change) {
  using Stage = ProfileUpdateStage;
  // Taken before the load and held past the save. Loading first would let another writer's save
  // fall in between and be overwritten.
  StateFileLock lock(path);
  auto loaded = read_store(path);
  ProfileStore store;
  if (loaded) {
    store = std::move(*loaded);
  } else if (loaded.error().kind == LoadFailureKind::unparsable && on_unparsable == OnUnparsable::move_aside) {
    // Never write over profiles we could not read: keep them beside the
    // new file for a repair by hand.
    auto moved = move_aside_corrupt(path);
    // When the move fails the cycle stops before `change` runs, and nothing is written to the
    // path.
    if (!moved) {
      return std::unexpected(ProfileUpdateError{
          Stage::load, fmt::format("{} (moving it aside failed: {})", loaded.error().message,
                                   moved.error().message)});
    }
    report_profile_event(options, fmt::format("profile store moved aside to {}: {}",
                                              moved->string(), loaded.error().message));
  } else {
    return std::unexpected(ProfileUpdateError{Stage::load, std::move(loaded.error().message)});
  }
  // Works on the copy in memory: an error, or a result of false, leaves the file unwritten.
  auto changed = change(store);
  if (!changed) return std::unexpected(ProfileUpdateError{Stage::change, std::move(changed.error())});
  if (*changed) {
    auto saved = save_profile_store(path, store);
    if (!saved) return std::unexpected(ProfileUpdateError{Stage::save, std::move(saved.error())});
  }
  return {};
}

// The pointer leads into the vector, so adding or removing records can invalidate it.
const ProfileRecord* find_profile_by_username(const std::vector<ProfileRecord>& records,
                                              std::string_view username) {
  for (const ProfileRecord& record : records) {
    if (equals_ignore_ascii_case(record.username, username)) return &record;
  }
  return nullptr;
}

ProfileRecord* find_profile_by_username(std::vector<ProfileRecord>& records,
                                        std::string_view username) {
  // The const reference selects the const overload; passing `records` itself would make this
  // function call itself without end. Casting the const away is allowed because the caller's
  // vector is not const.
  const auto& view = records;
  return const_cast<ProfileRecord*>(find_profile_by_username(view, username));
}

Result<std::string> validate_username(std::string_view text) {
  // Trimmed before it is measured, so surrounding spaces do not count towards the limit.
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected("username is required");
  if (trimmed.size() > kMaxUsernameBytes) return std::unexpected("username too long");
  return std::string(trimmed);
}

Result<ProfileIdentity> load_profile_record(const std::filesystem::path& path,
                                            std::string_view username) {
  auto name = validate_username(username);
  if (!name) return std::unexpected(std::move(name.error()));
  auto store = load_profile_store(path);
  if (!store) return std::unexpected(fmt::format("profile store load failed: {}", store.error()));
  const ProfileRecord* record = find_profile_by_username(store->profiles, *name);
  if (record == nullptr) return std::unexpected("profile not found");
  // Copies the strings out, since the store ends with this call. The name is the stored spelling:
  // asking for "ALICE" can return "alice".
  return ProfileIdentity{record->username, record->wallet_address, record->public_key};
}

ProfileRecord copy_profile_record(const ProfileRecord& record) { return record; }

}  // namespace qeln
