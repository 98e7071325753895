#pragma once
// Log files: one line per event, "[<unix seconds>] [<component>] <message>",
// appended to a named file in the log folder and rotated to .1 ... .5 once it
// has reached 1 MiB. Used by every subsystem and by both programs.
//
// Safe from any thread and from several processes at once: each line is one
// write(2) on an O_APPEND descriptor, so lines never interleave, and rotation
// runs under an exclusive flock on the live file (a line whose file was
// renamed under it lands in the newest old file, never lost).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ledger/error.h"

namespace qeln {

// A live file of this size or more is rotated before the next append.
inline constexpr std::uint64_t kLogRotateBytes = 1024 * 1024;
// Rotated siblings kept: <name>.1 (newest) ... <name>.5 (oldest).
inline constexpr int kLogRotatedFiles = 5;

// The folder named by QELN_LOG_DIR (used untrimmed), or an empty path (the
// current directory) when the variable is unset, not valid UTF-8 or blank.
std::filesystem::path log_folder_from_environment();

// log_folder_from_environment() joined with file_name (file_name alone when
// that is empty).
std::filesystem::path log_file_path(std::string_view file_name);

// The rotated sibling number n of path: "node.log" -> "node.log.1"; a name
// without an extension takes "log" in its place ("app" -> "app.log.1").
std::filesystem::path rotated_log_path(const std::filesystem::path& path, int n);

// The line as written: "[{unix_seconds}] [{component}] {message}\n", every
// line feed of the message turned into a blank (carriage returns stay).
std::string format_log_line(std::uint64_t unix_seconds, std::string_view component,
                            std::string_view message);

// Rotates path when due, creates its parent folder when missing, then appends
// one line. Fails with the I/O error of the rotation's final rename (nothing
// written), of the folder creation, the open or the write.
IoStatus append_rotating_log_line(const std::filesystem::path& path, std::string_view component,
                                  std::string_view message);

// Appends `bytes` as they are (a writer's own lines, already whole), rotating
// path first when they would take it past kLogRotateBytes, so that no file
// of it grows beyond that (bar one write larger than it). Errors as
// append_rotating_log_line.
IoStatus append_rotating_log_bytes(const std::filesystem::path& path, std::string_view bytes);

// log_file_path(file_name) then append_rotating_log_line; errors are dropped.
void log_to_file(std::string_view file_name, std::string_view component, std::string_view message);

// The name other subsystems use: same as log_to_file.
inline void append_log(std::string_view file_name, std::string_view component,
                       std::string_view message) {
  log_to_file(file_name, component, message);
}

}  // namespace qeln
