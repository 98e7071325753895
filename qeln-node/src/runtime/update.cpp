#include "runtime/update.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "ledger/json_reader.h"
#include "ledger/text.h"
#include "runtime/exit.h"
#include "runtime/log.h"

namespace qeln {
namespace {

constexpr long kConnectTimeoutSeconds = 5;
constexpr long kStallSeconds = 5;
constexpr long kDeadlineSeconds = 15;
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::string rule() {
  std::string line;
  for (int i = 0; i < 56; ++i) line += "═";
  return line;
}

// ---- manifest reader

constexpr std::string_view kManifestKeys[] = {"latest_version", "download_url", "notes"};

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
    for (int i = 0; i < 2; ++i) {
      if (!seen[i]) return r.fail(fmt::format("missing field `{}`", kManifestKeys[i]));
    }
    return true;
  }
  if (c == '[') {
    if (!r.enter_container()) return false;
    bool first = true;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::error) return false;
      if (step == json::Reader::Step::end) {
        if (i < 2) return r.fail(fmt::format("invalid length {}, expected struct UpdateManifest with 3 elements", i));
        return true;
      }
      if (!r.read_string(*fields[i])) return false;
    }
    return r.end_fixed_array();
  }
  return r.fail_invalid_type("struct UpdateManifest");
}

// ---- HTTP fetch

std::once_flag g_curl_init;

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

struct Body {
  std::string text;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxManifestBytes) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    const auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || piece.size() > 3 || piece.front() == '+' || !parse_unsigned_decimal(piece, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Which protocols a URL may use: "https", or "http,https" for loopback
// hosts; an error text for anything else.
Result<std::string> allowed_protocols(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid URL: {}", escape_for_display(url)));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? scheme : "";
  const std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return std::string("https");
  if (s == "http" && is_loopback_host(h)) return std::string("http,https");
  if (s == "http") return std::unexpected(std::string("plain http is allowed only for loopback hosts; use https"));
  return std::unexpected(fmt::format("unsupported URL scheme: {}", escape_for_display(s)));
}

Result<std::string> http_get(const std::string& url) {
  auto protocols = allowed_protocols(url);
  if (!protocols) return std::unexpected(protocols.error());
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle;
  if (handle.curl == nullptr) return std::unexpected(std::string("curl init failed"));
  CURL* c = handle.curl;
  Body body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols->c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kDeadlineSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxManifestBytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qeln-node/0.4.5");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (*protocols != "https") curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // loopback: never via a proxy

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(fmt::format("response body larger than {} bytes", kMaxManifestBytes));
    }
    return std::unexpected(std::string(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  }
  return std::move(body.text);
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
  auto body = http_get(url);
  if (!body) return std::unexpected(fmt::format("update manifest isteği başarısız: {}", body.error()));
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return std::unexpected(fmt::format("update manifest JSON parse hatası: {}", manifest.error()));
  return manifest;
}

UpdateStatus evaluate_update_manifest(const UpdateManifest& manifest) {
  const auto current = parse_release_version(kNodeVersion);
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

bool startup_update_gate(const NodeConfig& config) {
  if (!config.node.update_check_enabled) return true;
  const auto status = check_for_update(config.node.update_check_url);
  if (!status || !status->update_available) return true;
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
  const std::uint64_t seconds = std::max<std::uint64_t>(config.node.update_check_interval_seconds, 60);
  // Far beyond any real period; keeps the timer arithmetic from overflowing.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

void spawn_update_watcher(const NodeConfig& config) {
  if (!config.node.update_check_enabled) return;
  spawn_detached(update_watcher_task(config.node.update_check_url, update_watcher_interval(config)));
}

asio::awaitable<std::optional<UpdateStatus>> update_watcher_check(std::string url) {
  std::optional<UpdateStatus> status;
  try {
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
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (auto status = co_await update_watcher_check(url)) shut_down_for_update(*status);
  }
}

}  // namespace qeln
