/*
 * Plays the part of a tor process for one run: reads the torrc, puts its files in place, opens its
 * listeners and then serves control connections until one that took ownership closes. The files
 * are the channel to the program under test: the port file tells it where to connect, and the
 * cookie is what it must send back in hex. The port file is written last, so whoever finds it also
 * finds the cookie, the hostname and both listeners ready. A single poll loop owns the connection
 * list and does no locking, because no second thread exists.
 */
#include "tor/fake_tor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ledger/hex.h"
#include "loopback_listener.h"

namespace qeln::desktop::test {
namespace {

// Undoes torrc quoting: "a\"b" becomes a"b, and a value without both quotes comes back unchanged.
// A backslash directly before the closing quote has nothing to escape and is kept as it is.
std::string unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

std::map<std::string, std::string> read_torrc(const std::string& path) {
  std::map<std::string, std::string> options;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    options[line.substr(0, blank)] = unquote(line.substr(blank + 1));
  }
  return options;
}

// The SOCKS listener on the torrc's port, as Tor binds it; -1 when it is
// taken (Tor then exits).
int listen_loopback_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hands the chosen port back through the reference; the caller owns the returned descriptor.
int listen_loopback(std::uint16_t& port, int backlog = 4) {
  const LoopbackListener listener = listen_on_free_loopback_port(backlog);
  port = static_cast<std::uint16_t>(listener.port);
  return listener.fd;
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text has been handed to the system when this returns. Folders are not created.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Has the length of a version 3 onion address, 56 base32 characters, but no key stands behind it.
std::string random_onion(std::mt19937_64& rng) {
  constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  for (int i = 0; i < 56; ++i) out += kBase32[rng() % kBase32.size()];
  return out + ".onion";
}

// One send without a retry, so a partial write answers false. MSG_NOSIGNAL turns a peer that has
// gone into an error; without it SIGPIPE would end the process.
bool send_all(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace

bool run_as_fake_tor(int argc, char** argv, int& code) {
  if (argc < 1 || std::filesystem::path(argv[0]).filename() != "tor") return false;
  // Each early return below reports failure through this value; it becomes 0 only when an owning
  // connection closes.
  code = 1;
  std::string args;
  std::string torrc;
  for (int i = 1; i < argc; ++i) {
    args += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::string(argv[i]) == "-f" && i + 1 < argc) torrc = argv[i + 1];
  }
  if (const char* record = std::getenv("QELN_FAKE_TOR_RECORD")) {
    std::ofstream(record, std::ios::app) << "args=" << args << "\n";
  }
  auto options = read_torrc(torrc);
  const std::filesystem::path data = options["DataDirectory"];
  const std::filesystem::path service = options["HiddenServiceDir"];
  const std::filesystem::path port_file = options["ControlPortWriteToFile"];
  // A missing option reads as an empty string from the map, and so does a torrc that was not given
  // or not readable. True is still answered, because the process did run as tor.
  if (data.empty() || service.empty() || port_file.empty()) return true;

  std::mt19937_64 rng(std::random_device{}());
  // Fresh for each run, so a cookie read from an earlier process no longer authenticates. It goes
  // into the data folder before any folder is created here, so that folder must already exist.
  std::string cookie(32, '\0');
  for (char& c : cookie) c = static_cast<char>(rng());
  write_text(data / "control_auth_cookie", cookie);
  std::filesystem::create_directories(service);
  ::chmod(service.c_str(), 0700);
  if (!std::filesystem::exists(service / "hostname")) write_text(service / "hostname", random_onion(rng) + "\n");

  std::uint16_t socks_port = 0;
  std::uint16_t control_port = 0;
  const std::string socks_option = options["SocksPort"];
  const std::string asked = socks_option.substr(socks_option.rfind(':') + 1);
  // Kept open until the process ends, so the port stays taken although no connection on it is
  // accepted.
  int socks = -1;
  if (asked == "auto") {
    socks = listen_loopback(socks_port);
  } else {
    socks_port = static_cast<std::uint16_t>(std::stoi(asked));
    socks = listen_loopback_on(socks_port);
    if (socks < 0) return true;
  }
  // Room for the connections that wait while the process is stopped.
  const int control = listen_loopback(control_port, 64);
  (void)socks;
  write_text(port_file, fmt::format("PORT=127.0.0.1:{}\n", control_port));

  const char* progress_env = std::getenv("QELN_FAKE_TOR_PROGRESS");
  // Text put into the reply as it stands, not parsed as a number.
  const std::string progress = progress_env ? progress_env : "100";
  const char* auth_env = std::getenv("QELN_FAKE_TOR_AUTH");
  const bool refuse = auth_env && std::string(auth_env) == "refuse";
  const std::string cookie_hex = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(cookie.data()), cookie.size()));

  // Every control connection at once, one thread for all, as Tor's own
  // event loop: a stopped process (SIGSTOP) answers none of them.
  struct Connection {
    int fd = -1;
    bool owned = false;
    std::string buffer;
  };
  std::vector<Connection> connections;
  // Gives the full reply to one command line, its CRLF already removed. It keeps nothing between
  // calls; commands that change a connection are handled in the loop below.
  auto answer = [&](const std::string& line) {
    if (line.starts_with("AUTHENTICATE ")) {
      // 13 is the length of the command word and its space. The rest must equal the cookie's 64
      // hex digits exactly, letter case included.
      return !refuse && line.substr(13) == cookie_hex
                 ? std::string("250 OK\r\n")
                 : std::string("515 Authentication failed: Safe cookie response did not match expected value.\r\n");
    }
    if (line == "GETINFO net/listeners/socks") {
      return fmt::format("250-net/listeners/socks=\"127.0.0.1:{}\"\r\n250 OK\r\n", socks_port);
    }
    if (line == "GETINFO status/bootstrap-phase") {
      return fmt::format(
          "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS={} TAG=done SUMMARY=\"Done\"\r\n250 OK\r\n", progress);
    }
    // Tor's own view of the network: "down" once the test writes so.
    if (line == "GETINFO network-liveness") {
      // Read again at each query, so a test can switch the state while the process runs. A missing
      // or empty file means up.
      std::ifstream file(data / "fake-network-liveness");
      std::string word;
      const bool down = file >> word && word == "down";
      return fmt::format("250-network-liveness={}\r\n250 OK\r\n", down ? "down" : "up");
    }
    if (line.starts_with("PROTOCOLINFO")) {
      return fmt::format("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE COOKIEFILE=\"{}\"\r\n"
                         "250-VERSION Tor=\"0.4.9.0\"\r\n250 OK\r\n",
                         (data / "control_auth_cookie").string());
    }
    return std::string("510 Unrecognized command\r\n");
  };
  for (;;) {
    // Rebuilt each round with the control listener first, so polled[i] belongs to connections[i -
    // 1].
    std::vector<pollfd> polled{{control, POLLIN, 0}};
    for (const Connection& c : connections) polled.push_back({c.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (polled[0].revents != 0) {
      const int conn = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return true;
      // Appended behind the existing connections, which keeps that pairing intact; the new one is
      // first polled in the next round.
      connections.push_back(Connection{conn, false, {}});
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Connection& c = connections[i - 1];
      char chunk[1024];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(c.fd);
        // Tor ends with the connection that took ownership.
        if (c.owned) {
          code = 0;
          return true;
        }
        // Only marked here: erasing inside the loop would shift the later connections away from
        // their poll entries.
        c.fd = -1;
        continue;
      }
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      // One read may hold several commands or only part of one. After "GETINFO net" the text waits
      // in the buffer until a later read brings the CRLF.
      while ((end = c.buffer.find("\r\n")) != std::string::npos) {
        const std::string line = c.buffer.substr(0, end);
        c.buffer.erase(0, end + 2);
        if (line == "TAKEOWNERSHIP") {
          c.owned = true;
          send_all(c.fd, "250 OK\r\n");
        } else {
          send_all(c.fd, answer(line));
        }
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
}

}  // namespace qeln::desktop::test
