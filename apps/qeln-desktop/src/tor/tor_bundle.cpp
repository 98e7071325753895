/*
 * Installs a Tor program from a pinned archive and later decides whether the installed copy may
 * still be used. The archive is hashed in memory and unpacked into a staging folder, its program
 * is hashed there, and the folder is renamed into place before the record is written. The record
 * carries the state between the two halves: install_tor_bundle stores the archive and program
 * digests, and verified_bundle_program compares the first with the settings and the second with a
 * fresh hash of the file.
 */
#include "tor/tor_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "ledger/descriptor.h"
#include "ledger/files.h"
#include "ledger/hex.h"
#include "ledger/sha256.h"
#include "ledger/text.h"
#include "net/outside_text.h"
#include "runtime/https_get.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

std::string sha256_hex(std::string_view bytes) {
  const Hash32 digest = sha256(bytes);
  return to_hex(digest);
}

// Upper-case digits pass too, which is why archive digests are compared without regard to case.
// The 64 digits stand for 32 bytes at two digits each.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The pinned digest as set (trimmed), or why it cannot be used.
Result<std::string> pinned_digest(const TorSettings& settings) {
  const std::string pinned(trim_whitespace(settings.bundle_sha256));
  if (!is_hex_digest(pinned)) {
    return std::unexpected(std::string("the Tor bundle's pinned SHA-256 (tor.bundle_sha256) is not 64 hexadecimal characters"));
  }
  return pinned;
}

// The record: "archive=<hex>\nprogram=<hex>\n".
std::string record_text(std::string_view archive_digest, std::string_view program_digest) {
  // The pinned digest may be set in upper case and is lowered here. The program digest comes from
  // file_sha256_hex and goes in as it is, which the exact comparison in verified_bundle_program
  // relies on.
  return fmt::format("archive={}\nprogram={}\n", to_ascii_lower(archive_digest), program_digest);
}

// Takes the first line that holds the key directly followed by '='. With the lines "archive=ab"
// and "program=cd" the key "program" yields "cd", while "prog" yields nothing because the next
// character is 'r'. A last line without a line break is read too, and "archive=" gives an empty
// string, not nullopt.
std::optional<std::string> record_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Owns the reading handle, so every early return of unpack_tar_gz frees it. A copy would free the
// same handle twice, so keep it a local.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? outside_text(text) : std::string("unknown archive error");
}

// The entry's path below dest, or why it is refused.
Result<std::filesystem::path> entry_target(archive_entry* entry, const std::filesystem::path& dest) {
  const char* raw = archive_entry_pathname(entry);
  const std::string name = raw != nullptr ? raw : "";
  const std::string shown = outside_text(name);
  if (name.empty()) return std::unexpected(std::string("an entry without a name"));
  if (name.front() == '/') return std::unexpected(fmt::format("entry {} has an absolute path", shown));
  std::filesystem::path relative;
  // Rebuilds the path part by part: "./tor/./tor" becomes tor/tor, and a trailing slash, which
  // yields an empty part, adds nothing. The ".." test looks at whole parts, so a name such as
  // "a..b" passes.
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "..") return std::unexpected(fmt::format("entry {} leaves the folder (..)", shown));
    if (part.empty() || part == ".") continue;
    relative /= part;
  }
  // A hard link in a tar archive can carry the type of a regular file, so its link target is
  // tested apart from the symbolic link type.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK) {
    return std::unexpected(fmt::format("entry {} is a link", shown));
  }
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) {
    return std::unexpected(fmt::format("entry {} is neither a file nor a folder", shown));
  }
  // An entry for the archive's root has no part left. The empty path is a success that tells the
  // caller to skip it.
  if (relative.empty()) return std::filesystem::path();
  return dest / relative;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::filesystem::path bundle_dir(const std::filesystem::path& tor_base) { return tor_base / "bundle"; }
std::filesystem::path bundle_record_path(const std::filesystem::path& tor_base) { return tor_base / "bundle.sha256"; }

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  Sha256 hasher;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return to_hex(hasher.finish());
}

// Entries are checked and written one after another, so a refusal can come when earlier files
// already lie in dest. Nothing is removed here: the caller has to discard dest on error, as
// install_tor_bundle does with its staging folder.
Status unpack_tar_gz(std::string_view bytes, const std::filesystem::path& dest, std::size_t max_total) {
  ArchiveReader reader;
  ArchiveWriter writer;
  if (reader.a == nullptr || writer.a == nullptr) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  // The library's own guards as well as the checks of entry_target. Entries
  // are written at dest/<checked relative path>, an absolute path of our
  // making, so the library's no-absolute-paths guard cannot be among them
  // (entry_target refuses absolute entries itself).
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_text(reader.a));
  }
  std::size_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Anything but ARCHIVE_OK ends the unpacking, the library's warnings included.
    if (rc != ARCHIVE_OK) return std::unexpected(archive_text(reader.a));
    auto target = entry_target(entry, dest);
    if (!target) return std::unexpected(target.error());
    if (target->empty()) continue;  // "./" itself
    // The declared size is tested before the entry is written. With max_total 100 and total 70, a
    // size of 40 gives 110 and is refused, while 30 gives 100 and passes. Testing size alone first
    // keeps a huge value from wrapping the sum.
    if (archive_entry_size_is_set(entry)) {
      const auto size = static_cast<std::size_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (size > max_total || total + size > max_total) {
        return std::unexpected(fmt::format("the unpacked files pass {} bytes", max_total));
      }
      total += size;
    }
    archive_entry_set_pathname(entry, target->c_str());
    const mode_t perm = archive_entry_perm(entry);
    // The added bits let the owner write the file, or enter and fill the folder, whatever the
    // archive says. A file of 0444 becomes 0644, one of 04777 becomes 0755, and a folder of 0555
    // becomes 0755.
    archive_entry_set_perm(entry, (perm & 0755) | (archive_entry_filetype(entry) == AE_IFDIR ? 0700 : 0600));
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK) return std::unexpected(archive_text(writer.a));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::size_t written = 0;
    for (;;) {
      const int data = archive_read_data_block(reader.a, &block, &size, &offset);
      if (data == ARCHIVE_EOF) break;
      if (data != ARCHIVE_OK) return std::unexpected(archive_text(reader.a));
      written += size;
      if (written > max_total) return std::unexpected(fmt::format("the unpacked files pass {} bytes", max_total));
      if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(archive_text(writer.a));
      }
    }
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) return std::unexpected(archive_text(writer.a));
  }
  // Closing finishes work put off until the entries are written, such as the final modes of
  // folders, so its result counts as well.
  if (archive_write_close(writer.a) != ARCHIVE_OK) return std::unexpected(archive_text(writer.a));
  return {};
}

Result<std::filesystem::path> verified_bundle_program(const std::filesystem::path& tor_base, const TorSettings& settings) {
  auto pinned = pinned_digest(settings);
  if (!pinned) return std::unexpected(pinned.error());
  auto record = read_file_utf8(bundle_record_path(tor_base));
  if (!record) return std::unexpected(std::string("no Tor bundle installed"));
  const auto archive = record_value(*record, "archive");
  const auto program_digest = record_value(*record, "program");
  // A changed pin in the settings makes the installed copy unusable although its files are
  // unchanged; ensure_tor_installed then installs anew.
  if (!archive || !program_digest || !equals_ignore_ascii_case(*archive, *pinned)) {
    return std::unexpected(std::string("the installed Tor bundle is not the pinned one"));
  }
  const std::filesystem::path program = bundle_dir(tor_base) / settings.bundle_program;
  auto actual = file_sha256_hex(program);
  if (!actual) return std::unexpected(fmt::format("the installed Tor program cannot be read: {}", actual.error()));
  if (*actual != *program_digest) {
    return std::unexpected(fmt::format("the installed Tor program changed since it was installed (expected {}, got {})",
                                       *program_digest, *actual));
  }
  return program;
}

Result<std::filesystem::path> install_tor_bundle(const std::filesystem::path& tor_base, const TorSettings& settings) {
  auto pinned = pinned_digest(settings);
  if (!pinned) return std::unexpected(pinned.error());
  if (auto made = ensure_private_folder(tor_base); !made) {
    return std::unexpected(fmt::format("could not create {}: {}", tor_base.string(), made.error()));
  }
  HttpGetLimits limits;
  limits.max_body_bytes = settings.bundle_max_bytes;
  limits.connect_timeout = std::chrono::seconds(15);
  limits.stall_timeout = std::chrono::seconds(30);
  limits.deadline = settings.download_deadline;
  limits.ca_file = settings.ca_file;
  auto body = https_get(settings.bundle_url, limits);
  if (!body) {
    const std::string why = outside_text(body.error().text);
    return std::unexpected(body.error().after_status ? fmt::format("download read failed: {}", why)
                                                     : fmt::format("download failed: {}", why));
  }
  const std::string got = sha256_hex(*body);
  if (!equals_ignore_ascii_case(got, *pinned)) {
    return std::unexpected(
        fmt::format("checksum mismatch: expected {}, got {} — refusing to use this download", *pinned, got));
  }

  const std::filesystem::path staging = tor_base / ".bundle-staging";
  // Leftovers of an interrupted install would otherwise mix with the new files or collide with
  // them under ARCHIVE_EXTRACT_NO_OVERWRITE.
  remove_quietly(staging);
  if (auto made = ensure_private_folder(staging); !made) {
    return std::unexpected(fmt::format("could not create {}: {}", staging.string(), made.error()));
  }
  if (auto unpacked = unpack_tar_gz(*body, staging, settings.unpacked_max_bytes); !unpacked) {
    remove_quietly(staging);
    return std::unexpected(fmt::format("extraction failed: {}", unpacked.error()));
  }
  // The archive is no longer needed, and clear alone would keep its memory, which can be as large
  // as the download.
  body->clear();
  body->shrink_to_fit();
  const std::filesystem::path staged_program = staging / settings.bundle_program;
  struct stat st {};
  if (::stat(staged_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    remove_quietly(staging);
    return std::unexpected(fmt::format("{} not found after extraction", settings.bundle_program.string()));
  }
  ::chmod(staged_program.c_str(), (st.st_mode & 0755) | 0700);
  // Hashed before the move; the rename changes just the path, so the digest holds for the
  // installed program.
  auto program_digest = file_sha256_hex(staged_program);
  auto failed = [&](const std::string& why) {
    remove_quietly(staging);
    return std::unexpected(fmt::format("could not install the Tor bundle: {}", why));
  };
  if (!program_digest) return failed(program_digest.error());

  // The record goes first: a bundle folder without a matching record never counts.
  std::error_code ec;
  std::filesystem::remove(bundle_record_path(tor_base), ec);
  if (ec) return failed(ec.message());
  std::filesystem::remove_all(bundle_dir(tor_base), ec);
  if (ec) return failed(ec.message());
  // Staging lies in the same parent folder, so the move is one rename without copying. A stop
  // between here and the write of the record leaves a folder that verified_bundle_program reports
  // as not installed.
  std::filesystem::rename(staging, bundle_dir(tor_base), ec);
  if (ec) return failed(ec.message());
  if (auto saved = write_file_atomic(bundle_record_path(tor_base), record_text(*pinned, *program_digest)); !saved) {
    return failed(saved.error().message);
  }
  return bundle_dir(tor_base) / settings.bundle_program;
}

}  // namespace qeln::desktop
