#pragma once
// A loopback HTTP server for tests: answers every request for a path with a
// fixed raw response, one connection at a time, on a port of its own. Plain
// by default; a transport of the test's own (TLS, say) can carry it instead.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.h"

namespace qeln {

class TestHttpServer {
 public:
  // One accepted connection as the server reads and writes it; both answer
  // as read(2) and write(2) do, 0 or less at the end or on a failure.
  struct Connection {
    virtual ~Connection() = default;
    virtual long read_some(char* buffer, std::size_t size) = 0;
    virtual long write_some(const char* data, std::size_t size) = 0;
  };
  // Wraps an accepted socket (which the server closes after the connection);
  // nullptr drops the connection unanswered and unrecorded.
  using Transport = std::function<std::unique_ptr<Connection>(int fd)>;

  TestHttpServer() : TestHttpServer(plain_transport()) {}
  explicit TestHttpServer(Transport transport) : transport_(std::move(transport)) {
    const LoopbackListener listener = listen_on_free_loopback_port(16);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // 200 with body as JSON.
  void json(const std::string& path, const std::string& body) {
    raw(path, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  void raw(const std::string& path, std::string response) {
    std::lock_guard lock(mutex_);
    responses_[path] = std::move(response);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // The request paths (query included) seen so far, oldest first.
  std::vector<std::string> paths_seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static Transport plain_transport() {
    struct Plain : Connection {
      explicit Plain(int fd) : fd(fd) {}
      long read_some(char* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
      long write_some(const char* data, std::size_t size) override { return ::send(fd, data, size, MSG_NOSIGNAL); }
      int fd;
    };
    return [](int fd) { return std::make_unique<Plain>(fd); };
  }

  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      if (auto connection = transport_(client)) answer(*connection);
      ::close(client);
    }
  }

  void answer(Connection& connection) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const long n = connection.read_some(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first = request.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : request.find(' ', first + 1);
    const std::string path = second == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
    std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(path);
      if (auto it = responses_.find(path); it != responses_.end()) response = it->second;
    }
    std::size_t done = 0;
    while (done < response.size()) {
      const long n = connection.write_some(response.data() + done, response.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  Transport transport_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> responses_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace qeln
