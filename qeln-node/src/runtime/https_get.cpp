/*
 * Runs a single blocking GET through libcurl and turns the outcome into a body or an error.
 * allowed_protocols judges the URL first, before an easy handle exists, and the protocol list it
 * gives back then configures the transfer. During curl_easy_perform, collect_body fills a Body on
 * the caller's stack and ask_cancelled can end the transfer. The return code, the Body's flag and
 * the HTTP status then decide the error. Calls share only the once-flag for libcurl's global
 * set-up.
 */
#include "runtime/https_get.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <memory>
#include <mutex>

#include "ledger/text.h"

namespace qeln {
namespace {

std::once_flag g_curl_init;

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// The text never grows past cap. The flag is needed because libcurl reports a refused piece as a
// plain write error.
struct Body {
  std::string text;
  std::size_t cap = 0;
  bool too_large = false;
};

// A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which https_get
// reports as "cancelled".
int ask_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // A piece that does not fit is refused whole: with a cap of 65536 and 65000 bytes held, 1000
  // more are dropped, while 536 would still be taken.
  if (body->text.size() + n > body->cap) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

// Which protocols a URL may use: "https", or "http,https" for loopback
// hosts; an error text for anything else.
Result<std::string> allowed_protocols(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
  // With flags 0 a URL without a scheme fails here instead of being given a default one.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid URL: {}", escape_for_display(url)));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  // libcurl allocates both strings, and a failed read leaves the pointer null; they are copied
  // before being freed.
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

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  // The bound includes size() so that a trailing dot yields an empty piece and is refused, as in
  // "127.0.0.1.".
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    const auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The prefix alone proves nothing: "127.0.0.1.example.com" fails here on "example", which has
    // more than three characters. "127.1" passes here but ends with two parts.
    if (piece.empty() || piece.size() > 3 || piece.front() == '+' || !parse_unsigned_decimal(piece, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::expected<std::string, HttpGetError> https_get(const std::string& url, const HttpGetLimits& limits) {
  auto protocols = allowed_protocols(url);
  if (!protocols) return std::unexpected(HttpGetError{false, protocols.error()});
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle;
  if (handle.curl == nullptr) return std::unexpected(HttpGetError{false, "curl init failed"});
  CURL* c = handle.curl;
  Body body;
  body.cap = limits.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols->c_str());
  // Applies to loopback URLs too: one that starts on http can be redirected only to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // At 0 a redirect answer is not followed and counts as a completed transfer, since
  // CURLOPT_FAILONERROR acts only from status 400 up.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, limits.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  // Less than one byte per second for the whole stall_timeout ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.deadline.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Refuses a body whose announced length is too large; collect_body covers lengths not known
  // beforehand.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qeln/0.4.5");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (*protocols != "https") curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // loopback: never via a proxy
  if (limits.cancelled) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ask_cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &limits.cancelled);
    // libcurl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Stays 0 when no response came, so a failed connection gives after_status false, as does a
    // 404; a stall after a 200 gives true.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Only a success status begins a body; a redirect that is refused (to
    // plain http, or one too many) failed as a request.
    const bool after_status = status >= 200 && status < 300;
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpGetError{after_status, "cancelled"});
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(
          HttpGetError{after_status, fmt::format("response body larger than {} bytes", limits.max_body_bytes)});
    }
    return std::unexpected(HttpGetError{after_status, error_buffer[0] ? error_buffer : curl_easy_strerror(rc)});
  }
  // A member of a local is not moved implicitly, so without std::move the body would be copied.
  return std::move(body.text);
}

}  // namespace qeln
