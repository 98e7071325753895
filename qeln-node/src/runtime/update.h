#pragma once
// The update check: fetch the update manifest, compare its release with the
// built-in version, refuse to start an outdated node (start-up gate) and shut
// a running one down with exit code 75 (update watcher). Shared with the
// desktop program (check_for_update and below).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "runtime/async.h"
#include "runtime/config.h"

namespace qeln {

inline constexpr std::string_view kNodeVersion = "0.4.5";

struct UpdateManifest {
  std::string latest_version;
  std::string download_url;
  std::string notes;  // optional in the document; missing means empty
};

// The manifest's texts with control characters escaped, ready to show.
struct UpdateStatus {
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  std::string notes;
  bool update_available = false;
};

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Trims white space, drops every leading lowercase "v", splits at "."; minor
// and patch default to 0, further pieces are ignored; each piece must be
// decimal digits with an optional "+" that fit 64 bits.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Reads the manifest: a JSON object (unknown keys skipped, duplicates and
// missing required keys refused, values must be strings) or an array of two
// or three strings. Errors are the JSON reader's texts.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// One GET of url, blocking: HTTPS with certificate checks (plain http only
// for loopback hosts), at most 5 https-only redirects, 5 s to connect, 5 s of
// silence at most, 15 s in all, a body of at most 64 KiB. Errors:
// "update manifest isteği başarısız: {}" (transport, time-out, status >= 400,
// refused URL) and "update manifest JSON parse hatası: {}".
Result<UpdateManifest> fetch_update_manifest(const std::string& url);

// Compares the manifest's release with kNodeVersion; an unreadable version
// counts as no update.
UpdateStatus evaluate_update_manifest(const UpdateManifest& manifest);

// fetch + evaluate; none when the manifest could not be fetched or read.
std::optional<UpdateStatus> check_for_update(const std::string& url);

// Set by the desktop program for the node it starts: the Unix second at
// which it asked the update manifest itself, just before the start.
inline constexpr std::string_view kUpdateCheckedAtEnv = "QELN_UPDATE_CHECKED_AT";

// True when value (decimal Unix seconds) lies less than period before now,
// and not more than a minute after it (clock steps).
bool update_checked_within(std::string_view value, std::chrono::system_clock::time_point now,
                           std::chrono::seconds period);

// The start-up gate: true to go on. With checks enabled and a newer release
// named, prints the "GÜNCELLEME GEREKLİ" box on standard error, logs
// "update required at startup | ..." to node.log and answers false. A check
// that kUpdateCheckedAtEnv places within the watcher's period is not made
// again (logged "startup update check skipped | ..."): the starting program
// would not have started an outdated node.
bool startup_update_gate(const NodeConfig& config);

// The watcher's period: max(update_check_interval_seconds, 60) seconds.
std::chrono::seconds update_watcher_interval(const NodeConfig& config);

// Starts update_watcher_task detached when checks are enabled.
void spawn_update_watcher(const NodeConfig& config);

// One round of the watcher: runs check_for_update on the blocking pool;
// answers the status when a newer release is named, none otherwise (also
// when the job failed).
asio::awaitable<std::optional<UpdateStatus>> update_watcher_check(std::string url);

// Prints the "GÜNCELLEME YAYINLANDI" box on standard error, logs "update
// detected while running, shutting down | ..." to node.log and ends the
// process with code 75 (exit_process_now).
[[noreturn]] void shut_down_for_update(const UpdateStatus& status);

// Forever: sleep interval, then update_watcher_check; shut down on an update.
asio::awaitable<void> update_watcher_task(std::string url, std::chrono::seconds interval);

}  // namespace qeln
