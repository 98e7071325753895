#pragma once
// A loopback HTTPS server for tests: the node tests' HTTP server behind TLS,
// with a fresh self-signed certificate for 127.0.0.1 (written as a PEM file
// the client may trust), each path answered with fixed bytes, requests
// counted.

#include <filesystem>
#include <memory>
#include <string>

#include "test_http_server.h"

struct ssl_ctx_st;

namespace qeln::desktop::test {

class TlsTestServer {
 public:
  explicit TlsTestServer(const std::filesystem::path& folder);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // 200 with these bytes for GET path.
  void serve(const std::string& path, std::string body);
  // This raw HTTP response for GET path.
  void raw(const std::string& path, std::string response);
  std::string url(const std::string& path) const;
  std::filesystem::path ca_file() const { return cert_path_; }
  // Connections that finished the handshake.
  int requests() const;

 private:
  std::filesystem::path cert_path_;
  ssl_ctx_st* ctx_ = nullptr;
  // Stopped (by the destructor) before the context is freed.
  std::unique_ptr<TestHttpServer> http_;
};

}  // namespace qeln::desktop::test
