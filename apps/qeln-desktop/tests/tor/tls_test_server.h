#pragma once
// A loopback HTTPS server for tests: a fresh self-signed certificate for
// 127.0.0.1 (written as a PEM file the client may trust), one connection at
// a time, each path answered with fixed bytes, requests counted.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
  std::string url(const std::string& path) const;
  std::filesystem::path ca_file() const { return cert_path_; }
  int requests() const;

 private:
  void run();
  ssl_ctx_st* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::filesystem::path cert_path_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  int requests_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qeln::desktop::test
