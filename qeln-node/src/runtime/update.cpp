/*
 * Fetches a small JSON manifest, compares the release it names with the built-in one and acts on
 * the answer. Fetch, parse and evaluate run in that order inside check_for_update, which the
 * start-up gate and the periodic watcher share. A failure in any of these steps ends as "no
 * update", so an unreachable server or an unreadable version neither blocks a start nor ends a
 * running node. Only a strictly newer release makes the gate answer false or the watcher end the
 * process.
 */
#include "runtime/update.h"

#include <fmt/core.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ledger/json_reader.h"
#include "ledger/text.h"
#include "runtime/exit.h"
#include "runtime/https_get.h"
#include "runtime/log.h"

namespace qeln {
namespace {

constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::string rule() {
  std::string line;
  // The bar character takes several bytes in UTF-8, so it is appended as a string; the repeating
  // constructor of std::string takes a single char.
  for (int i = 0; i < 56; ++i) line += "═";
  return line;
}

// ---- manifest reader

constexpr std::string_view kManifestKeys[] = {"latest_version", "download_url", "notes"};

// One index serves kManifestKeys, fields and seen, and in the array form it is also the position,
// so their orders must agree. On false the reason is in the reader, and out may be partly filled.
bool read_manifest(json::Reader& r, UpdateManifest& out) {
  std::string* fields[] = {&out.latest_version, &out.download_url, &out.notes};
  const int c = r.peek();
  if (c == '{') {
    if (!r.enter_container()) return false;
    bool seen[3] = {false, false, false};
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_member(first, key);
      if (step == json::Reader::Step::error) return false;
      if (step == json::Reader::Step::end) break;
      int index = -1;
      for (int i = 0; i < 3; ++i) {
        if (key == kManifestKeys[i]) index = i;
      }
      if (index < 0) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen[index]) return r.fail(fmt::format("duplicate field `{}`", kManifestKeys[index]));
      seen[index] = true;
      if (!r.read_string(*fields[index])) return false;
    }
    // Only the first two keys are required; notes, at index 2, keeps its empty default.
    for (int i = 0; i < 2; ++i) {
      if (!seen[i]) return r.fail(fmt::format("missing field `{}`", kManifestKeys[i]));
    }
    return true;
  }
  if (c == '[') {
    if (!r.enter_container()) return false;
    bool first = true;
    // An end met at i = 2 is a two-element array, which leaves notes empty; an end at i = 0 or 1
    // is refused with that length in the message.
    for (std::size_t i = 0; i < 3; ++i) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::error) return false;
      if (step == json::Reader::Step::end) {
        if (i < 2) return r.fail(fmt::format("invalid length {}, expected struct UpdateManifest with 3 elements", i));
        return true;
      }
      if (!r.read_string(*fields[i])) return false;
    }
    // The loop ran out after three strings without having met the array's end, so that is still to
    // be read.
    return r.end_fixed_array();
  }
  return r.fail_invalid_type("struct UpdateManifest");
}

void print_status_lines(const UpdateStatus& status) {
  fmt::print(stderr, " Mevcut sürüm : {}\n", status.current_version);
  fmt::print(stderr, " Yeni sürüm   : {}\n", status.latest_version);
  fmt::print(stderr, " İndirme      : {}\n", status.download_url);
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = trim_whitespace(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view pieces[3] = {text, "0", "0"};
  for (int i = 0; i < 2; ++i) {
    const auto dot = pieces[i].find('.');
    if (dot == std::string_view::npos) break;
    pieces[i + 1] = pieces[i].substr(dot + 1);
    pieces[i] = pieces[i].substr(0, dot);
  }
  // Pieces after the patch are ignored.
  pieces[2] = pieces[2].substr(0, pieces[2].find('.'));
  ReleaseVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto value = parse_unsigned_decimal(pieces[i], std::numeric_limits<std::uint64_t>::max());
    if (!value) return std::nullopt;
    *parts[i] = *value;
  }
  return version;
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  json::Reader reader(text);
  UpdateManifest manifest;
  if (!read_manifest(reader, manifest) || !reader.finish()) return std::unexpected(reader.error());
  return manifest;
}

Result<UpdateManifest> fetch_update_manifest(const std::string& url) {
  auto body = https_get(url, HttpGetLimits{.max_body_bytes = kMaxManifestBytes});
  // The transport's error and the parser's get different prefixes, so a log or a user can tell an
  // unreachable server from a bad document.
  if (!body) return std::unexpected(fmt::format("update manifest isteği başarısız: {}", body.error().text));
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return std::unexpected(fmt::format("update manifest JSON parse hatası: {}", manifest.error()));
  return manifest;
}

UpdateStatus evaluate_update_manifest(const UpdateManifest& manifest) {
  const auto current = parse_release_version(kNodeVersion);
  // Parsed from the raw text, not from the escaped copy made below. Releases compare by number,
  // major first: 0.10.0 is newer than 0.4.5, though as text it would sort before it.
  const auto latest = parse_release_version(manifest.latest_version);
  // The texts are only shown and logged: a control character from the
  // server must not move the cursor or forge a console line.
  return UpdateStatus{std::string(kNodeVersion), escape_for_display(manifest.latest_version),
                      escape_for_display(manifest.download_url), escape_for_display(manifest.notes),
                      current && latest && *latest > *current};
}

std::optional<UpdateStatus> check_for_update(const std::string& url) {
  auto manifest = fetch_update_manifest(url);
  if (!manifest) return std::nullopt;
  return evaluate_update_manifest(*manifest);
}

bool update_checked_within(std::string_view value, std::chrono::system_clock::time_point now,
                           std::chrono::seconds period) {
  // At most 18 digits keep the value below 10^18, so neither the sum in the loop nor the
  // arithmetic at the end can overflow a signed 64-bit integer.
  if (value.empty() || value.size() > 18) return false;
  std::int64_t at = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    at = at * 10 + (c - '0');
  }
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // With now at 10000 and a period of 3600, the values 6401 to 10060 pass: 6400 is a full period
  // old, and 10061 lies more than a minute ahead.
  return at <= now_s + 60 && now_s - at < period.count();
}

bool startup_update_gate(const NodeConfig& config) {
  if (!config.node.update_check_enabled) return true;
  // data() is good as a C string here because the constant views a whole string literal, which
  // ends in a null byte. An unset, malformed or outdated value falls through to a real check.
  const char* checked_at = std::getenv(kUpdateCheckedAtEnv.data());
  if (checked_at != nullptr &&
      update_checked_within(checked_at, std::chrono::system_clock::now(), update_watcher_interval(config))) {
    log_to_file("node.log", "node",
                fmt::format("startup update check skipped | checked by the starting program at {}", checked_at));
    return true;
  }
  const auto status = check_for_update(config.node.update_check_url);
  if (!status || !status->update_available) return true;
  // What was printed on standard output before goes out first, so that on a shared terminal it
  // does not land after the box.
  std::fflush(stdout);
  const std::string line = rule();
  fmt::print(stderr, "{}\n QELN GÜNCELLEME GEREKLİ\n{}\n", line, line);
  print_status_lines(*status);
  if (!status->notes.empty()) fmt::print(stderr, " Notlar       : {}\n", status->notes);
  fmt::print(stderr, "{}\n Node, eski sürümle başlatılmadı. Lütfen güncelleyin.\n", line);
  std::fflush(stderr);
  log_to_file("node.log", "node",
              fmt::format("update required at startup | current={} latest={} download={}", status->current_version,
                          status->latest_version, status->download_url));
  return false;
}

std::chrono::seconds update_watcher_interval(const NodeConfig& config) {
  // The floor keeps a setting of 0 from making the watcher ask without pause: 10 becomes 60, 3600
  // stays. The start-up gate uses the same result as the age up to which an earlier check still
  // counts.
  const std::uint64_t seconds = std::max<std::uint64_t>(config.node.update_check_interval_seconds, 60);
  // Far beyond any real period; keeps the timer arithmetic from overflowing.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

void spawn_update_watcher(const NodeConfig& config) {
  if (!config.node.update_check_enabled) return;
  // The task takes its own copy of the URL, so config need not outlive this call.
  spawn_detached(update_watcher_task(config.node.update_check_url, update_watcher_interval(config)));
}

asio::awaitable<std::optional<UpdateStatus>> update_watcher_check(std::string url) {
  std::optional<UpdateStatus> status;
  try {
    // check_for_update blocks on the network, so it must not run on the coroutine's own executor.
    // The lambda owns the URL for as long as the job needs it.
    auto check = [url = std::move(url)] { return check_for_update(url); };
    status = co_await run_blocking(std::move(check));
  } catch (...) {
    co_return std::nullopt;  // a failed job is no information
  }
  if (!status || !status->update_available) co_return std::nullopt;
  co_return status;
}

void shut_down_for_update(const UpdateStatus& status) {
  std::fflush(stdout);
  const std::string line = rule();
  fmt::print(stderr, "{}\n QELN GÜNCELLEME YAYINLANDI — NODE KAPATILIYOR\n{}\n", line, line);
  print_status_lines(status);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
  log_to_file("node.log", "node",
              fmt::format("update detected while running, shutting down | current={} latest={}",
                          status.current_version, status.latest_version));
  exit_process_now(75);
}

asio::awaitable<void> update_watcher_task(std::string url, std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so the first check is made one interval after the start, and the next
    // interval counts from the end of the check before it.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    // url is copied into the check and so stays whole for the next round. shut_down_for_update
    // does not return.
    if (auto status = co_await update_watcher_check(url)) shut_down_for_update(*status);
  }
}

}  // namespace qeln
