// The floor under a block download: the same one-request-per-connection
// exchanges a sync makes, done by the plainest client and server there are.
//
//   sync_exchange <chain file> [in flight, default 4]
//     Builds, untimed, the GetBlock request and the node's exact reply frame
//     for every block after genesis, then forks a server (one blocking
//     accept-read-reply-close loop per in-flight slot) and times a client
//     that fetches every block, each over a connection of its own, with that
//     many in flight. Prints the seconds of the fetches.
//   sync_exchange --write-coinbase-chain <path> <blocks>
//     Writes a chain of coinbase-only blocks (the test miner's difficulty).
//   sync_exchange --write-genesis <path>
//     Writes the chain of the genesis block alone.
//
// Nothing here uses the node's runtime: blocking sockets and threads only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"
#include "socket_io.h"

namespace {

using namespace qeln;
using namespace qeln::bench;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::string frame_of(std::string_view payload) {
  auto frame = p2p::encode_frame(payload, p2p::network_magic());
  if (!frame) {
    std::fprintf(stderr, "frame: %s\n", frame.error().c_str());
    std::exit(1);
  }
  return std::move(*frame);
}

// The height a GetBlock request names.
std::size_t requested_height(const std::string& request) {
  const std::size_t at = request.find("\"height\":");
  return at == std::string::npos ? 0 : std::strtoull(request.c_str() + at + 9, nullptr, 10);
}

void serve(int listener, const std::vector<std::string>& replies) {
  std::string request;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (receive_frame(fd, request)) {
      const std::size_t h = requested_height(request);
      if (h < replies.size()) send_all(fd, replies[h]);
    }
    ::close(fd);
  }
}

bool fetch(const sockaddr_in& server, const std::string& request, std::string& reply) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
                  send_all(fd, request) && receive_frame(fd, reply);
  ::close(fd);
  return ok;
}

int time_exchanges(const char* chain_path, std::size_t in_flight) {
  auto chain = load_chain(chain_path);
  if (!chain) {
    std::fprintf(stderr, "%s: %s\n", chain_path, chain.error().message.c_str());
    return 1;
  }
  const std::uint32_t magic = p2p::network_magic();
  std::vector<std::string> requests(chain->blocks.size());
  std::vector<std::string> replies(chain->blocks.size());
  for (std::size_t h = 1; h < chain->blocks.size(); ++h) {
    const Block& block = chain->blocks[h];
    const std::string hash = block_hash_hex(block.header);
    std::string data;
    serialize_block_compact(block, data);
    requests[h] = frame_of(p2p::serialize_p2p_message(p2p::P2PMessage{p2p::GetBlockMessage{magic, h, hash}}));
    replies[h] = frame_of(p2p::serialize_p2p_message(
        p2p::P2PMessage{p2p::BlockMessage{magic, h, hash, block.transactions.size(), std::move(data)}}));
  }
  const std::size_t blocks = chain->blocks.size() - 1;
  chain = std::unexpected(IoError{});  // the frames are all that is needed now

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener, 1024) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");

  const pid_t server = ::fork();
  if (server < 0) fail("fork");
  if (server == 0) {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < in_flight; ++i) workers.emplace_back(serve, listener, std::cref(replies));
    for (std::thread& t : workers) t.join();
    std::_Exit(0);
  }
  ::close(listener);

  std::atomic<std::size_t> next{1};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < in_flight; ++i) {
    clients.emplace_back([&] {
      std::string reply;
      for (std::size_t h = next++; h <= blocks; h = next++) {
        if (!fetch(address, requests[h], reply) || reply.size() + 8 != replies[h].size()) failed = true;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (failed) {
    std::fprintf(stderr, "sync_exchange: an exchange failed\n");
    return 1;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}

int write_chain(const char* path, const Chain& chain) {
  if (auto saved = save_chain(chain, path); !saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", path, saved.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "--write-coinbase-chain") {
    const auto miner = testing::test_wallet("bench-miner");
    return write_chain(argv[2], testing::make_chain(std::strtoull(argv[3], nullptr, 10), miner));
  }
  if (argc == 3 && mode == "--write-genesis") return write_chain(argv[2], chain_from_genesis(build_genesis_block()));
  if (argc == 2 || argc == 3) {
    const std::size_t in_flight = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 4;
    return time_exchanges(argv[1], std::max<std::size_t>(in_flight, 1));
  }
  std::fprintf(stderr,
               "usage: sync_exchange <chain file> [in flight]\n"
               "       sync_exchange --write-coinbase-chain <path> <blocks>\n"
               "       sync_exchange --write-genesis <path>\n");
  return 2;
}
