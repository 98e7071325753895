#pragma once
// Bringing a chain file to the current form: report the transfer inputs that
// carry no public key, keep a time-stamped copy, verify the chain with a full
// replay and write it back as the current writer writes it.

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ledger/error.h"

namespace qeln {

// "<chain path>.backup-%Y%m%d-%H%M%S" for the given local time.
std::string chain_backup_path(std::string_view chain_path, const std::tm& local_time);

// Creates `wanted` holding exactly `content`, or, when a file of that name
// exists, "<wanted>-1", "<wanted>-2", ...: an earlier backup is never
// replaced. Flushed to the device. Returns the path written.
IoResult<std::string> write_new_backup(const std::string& wanted, std::string_view content);

// Receives each progress line (with its line feed) as it happens.
using ProgressSink = std::function<void(std::string_view)>;

// The whole migration of one chain file, under its state-file lock so that
// no writer slips in between the copy and the rewrite. `now` gives the local
// time of the backup name. Error texts name the failed step ("chain dosyasi
// okunamadi: ...", ..., "migrated chain kaydedilemedi: ..."); the chain file
// is only ever replaced by the verified chain.
Status migrate_chain_file(const std::filesystem::path& chain_path, const ProgressSink& print,
                          const std::function<std::tm()>& now);

// The same with the machine's local clock.
Status migrate_chain_file(const std::filesystem::path& chain_path, const ProgressSink& print);

}  // namespace qeln
