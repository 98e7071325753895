#pragma once
// One blocking GET for the few outbound fetches both programs make (update
// manifest, public-address echo, dynamic DNS, downloads): HTTPS with
// certificate and host checks, redirects only to HTTPS, a body size cap and
// time limits. Plain http is accepted only for loopback hosts (tests).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ledger/error.h"

namespace qeln {

struct HttpGetLimits {
  std::size_t max_body_bytes = 64 * 1024;
  std::chrono::seconds connect_timeout{5};
  // The transfer ends once this long passes without a byte.
  std::chrono::seconds stall_timeout{5};
  // The whole request, redirects included.
  std::chrono::seconds deadline{15};
  long max_redirects = 5;
  // A PEM file of the certificates to trust instead of the system's store
  // (tests); empty: the system's store.
  std::string ca_file = "";
  // Asked while the transfer runs; true ends it ("cancelled").
  std::function<bool()> cancelled = {};
};

struct HttpGetError {
  // The server answered with a success status, and reading its body failed
  // afterwards (cut off, too large, stalled); false for every failure before.
  bool after_status = false;
  std::string text;  // the client's text; may name the URL's host
};

// The body of a GET of url; a status of 400 or more is an error.
std::expected<std::string, HttpGetError> https_get(const std::string& url, const HttpGetLimits& limits);

// True for "localhost", "::1" / "[::1]" and dotted quads in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

}  // namespace qeln
