/*
 * Migrates a chain file in a fixed order: lock, read, parse and report, back up, reload with
 * verification, save. Each step returns early on failure, so the original is not rewritten until a
 * backup exists and the chain has loaded. Progress goes through the caller's sink, and the clock
 * is passed in, so the backup name can be set from outside.
 */
#include "node/migrate.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"

namespace qeln {
namespace {

constexpr std::size_t kListedLegacyInputs = 10;
constexpr int kBackupNameTries = 10000;

// Creates path exclusively; already_exists when a file (or link) is there.
IoStatus write_exclusive(const std::string& path, std::string_view content) {
  // O_EXCL makes the check and the creation one step, so two writers cannot both claim a name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  IoStatus written = write_fd_fully(fd, content);
  if (written && ::fsync(fd) != 0) written = std::unexpected(io_error_from_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(io_error_from_errno(errno));
  // Removes a partly written file, so a failed attempt does not leave something that looks like a
  // backup.
  if (!written) ::unlink(path.c_str());
  return written;
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

void report_legacy_inputs(const std::vector<LegacyInputRef>& refs, const ProgressSink& print) {
  if (refs.empty()) {
    print("Legacy public_key eksik input bulunmadi.\n");
    return;
  }
  // Safe to dereference because the empty list has already returned.
  const auto [lowest, highest] = std::minmax_element(
      refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.block_height < b.block_height; });
  print(fmt::format("Legacy public_key eksik input bulundu: count={} min_height={} max_height={}\n", refs.size(),
                    lowest->block_height, highest->block_height));
  // Only the first ten are listed, while the count and height range above cover them all.
  for (std::size_t i = 0; i < refs.size() && i < kListedLegacyInputs; ++i) {
    print(fmt::format("  - height={} tx_index={} input_index={}\n", refs[i].block_height, refs[i].tx_index,
                      refs[i].input_index));
  }
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, so 5 March 2024, 14:07:09 gives
// ".backup-20240305-140709".
std::string chain_backup_path(std::string_view chain_path, const std::tm& t) {
  return fmt::format("{}.backup-{:04}{:02}{:02}-{:02}{:02}{:02}", chain_path, t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

IoResult<std::string> write_new_backup(const std::string& wanted, std::string_view content) {
  for (int n = 0; n < kBackupNameTries; ++n) {
    // Tries `wanted` first, then "-1" up to "-9999". Only a taken name leads to another try; any
    // other error, such as a full disk, would not be cured by a new name.
    std::string path = n == 0 ? wanted : fmt::format("{}-{}", wanted, n);
    auto written = write_exclusive(path, content);
    if (written) return path;
    if (written.error().kind != IoErrorKind::already_exists) return std::unexpected(written.error());
  }
  return std::unexpected(IoError{IoErrorKind::already_exists, "backup adlarinin hepsi kullanimda: " + wanted});
}

Status migrate_chain_file(const std::filesystem::path& chain_path, const ProgressSink& print,
                          const std::function<std::tm()>& now) {
  // Held until the function returns, so it spans the read, the copy and the save.
  const StateFileLock lock(chain_path);

  auto text = read_file_utf8(chain_path);
  if (!text) return std::unexpected("chain dosyasi okunamadi: " + text.error().message);
  {
    // This parse only feeds the report. Its scope ends before the chain is loaded again, so two
    // parsed chains are not held at once.
    const auto parsed = parse_chain_json(*text);
    if (!parsed) return std::unexpected("chain json parse edilemedi: " + parsed.error());
    report_legacy_inputs(find_legacy_unsigned_inputs(*parsed), print);
  }

  // The bytes just read are the file's: nothing writes it while we hold the lock.
  auto backup = write_new_backup(chain_backup_path(chain_path.string(), now()), *text);
  // Without a backup the migration stops here, with the chain file still untouched.
  if (!backup) return std::unexpected("backup olusturulamadi: " + backup.error().message);
  print(fmt::format("Backup olusturuldu: {}\n", *backup));

  auto chain = load_chain(chain_path);
  if (!chain) return std::unexpected("chain migrate dogrulamasi basarisiz: " + chain.error().message);
  // Saves the chain that load_chain accepted, not the one parsed for the report.
  if (auto saved = save_chain(*chain, chain_path); !saved) {
    return std::unexpected("migrated chain kaydedilemedi: " + saved.error().message);
  }
  print(fmt::format("Migration tamamlandi. Legacy compat cutoff height={}\n", LEGACY_UNSIGNED_MAX_HEIGHT));
  return {};
}

// Supplies local_now as the clock; the other overload does all the work.
Status migrate_chain_file(const std::filesystem::path& chain_path, const ProgressSink& print) {
  return migrate_chain_file(chain_path, print, local_now);
}

}  // namespace qeln
