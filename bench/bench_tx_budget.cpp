// A Tor-like honest peer's transfers beside a flood of transactions with
// one bad signature each, both from the shared address 127.0.0.1, paid by a
// whole node process (the defaults of config/testnet.toml: 32 places) over
// real sockets and files: the peer sends 46 transfers, each on a connection
// of its own whose request goes 300 ms after it opens, four at a time
// (qeln-node/tests/node/bad_signature_flood.h). Per run, on a fresh node:
// one transfer first, then 46 alone (the baseline), then 46 beside 64
// connections of the flood; and on another fresh node, 46 beside the flood
// with no transfer before (a key the node has never seen). The transfers
// the node's pool holds, the answers' p50 and p99, the flood's frames a
// second, the share of them left unanswered and the node's cores during
// the flood, each the median of the runs, with the load average.
// QELN_NODE_BIN runs another build of the node (a baseline's).
//
//   bench_tx_budget [--runs N] (other arguments ignored; default 3)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "../qeln-node/tests/node/bad_signature_flood.h"
#include "ledger/chain_file.h"
#include "node_process.h"

namespace qeln::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTransfers = 46;
constexpr int kStreams = 4;
constexpr int kFloodConnections = 64;

struct Beside {
  testing::HonestFigures honest;
  double frames_per_second = 0;
  double unanswered_share = 0;
  double cores = 0;
};

Beside beside_flood(const NodeProcess& node, const testing::BadSignatureScene& scene,
                    std::span<const Transaction> transfers, const fs::path& pool) {
  const auto port = static_cast<std::uint16_t>(node.p2p_port());
  testing::BadSignatureFlood flood(port, scene.flood, kFloodConnections);
  flood.wait_for(2000);
  const double cpu = node.cpu_seconds();
  const std::uint64_t sent = flood.sent(), unanswered = flood.unanswered();
  const auto start = Clock::now();
  Beside out;
  out.honest = testing::send_transfers(port, transfers, kStreams, pool);
  const double wall = seconds_since(start);
  out.cores = (node.cpu_seconds() - cpu) / wall;
  const double frames = static_cast<double>(flood.sent() - sent);
  out.frames_per_second = frames / wall;
  out.unanswered_share = frames > 0 ? static_cast<double>(flood.unanswered() - unanswered) / frames : 0;
  return out;
}

fs::path fresh_node_folder(const fs::path& root, const std::string& name, const Chain& chain) {
  const fs::path dir = root / name;
  fs::create_directories(dir / "data");
  if (auto saved = save_chain(chain, dir / "data" / "chain.json"); !saved) throw std::runtime_error(saved.error().message);
  return dir;
}

double median_of(const std::vector<Beside>& rows, double (*pick)(const Beside&)) {
  std::vector<double> v;
  for (const Beside& row : rows) v.push_back(pick(row));
  return median(v);
}

}  // namespace
}  // namespace qeln::bench

int main(int argc, char** argv) {
  using namespace qeln;
  using namespace qeln::bench;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  try {
    const testing::BadSignatureScene scene = testing::bad_signature_scene(2 * kTransfers + 1, 4096);
    const std::span<const Transaction> transfers(scene.transfers);
    testing::ScratchDir root;
    std::vector<Beside> alone, warm, cold;
    for (int r = 0; r < runs; ++r) {
      {
        const fs::path dir = fresh_node_folder(root.path(), fmt::format("warm-{}", r), scene.chain);
        NodeProcess node(dir, "", 32);
        const fs::path pool = dir / "data" / "mempool.json";
        const auto port = static_cast<std::uint16_t>(node.p2p_port());
        testing::send_transfers(port, transfers.first(1), 1, pool);
        Beside quiet;
        quiet.honest = testing::send_transfers(port, transfers.subspan(1, kTransfers), kStreams, pool);
        alone.push_back(quiet);
        warm.push_back(beside_flood(node, scene, transfers.subspan(1 + kTransfers, kTransfers), pool));
      }
      {
        const fs::path dir = fresh_node_folder(root.path(), fmt::format("cold-{}", r), scene.chain);
        NodeProcess node(dir, "", 32);
        cold.push_back(beside_flood(node, scene, transfers.subspan(1, kTransfers), dir / "data" / "mempool.json"));
      }
    }
    const auto pooled = [](const Beside& b) { return static_cast<double>(b.honest.pooled); };
    const auto answered = [](const Beside& b) { return static_cast<double>(b.honest.answered); };
    const auto p50 = [](const Beside& b) { return b.honest.p50_ms; };
    const auto p99 = [](const Beside& b) { return b.honest.p99_ms; };
    const auto print = [&](const char* what, const std::vector<Beside>& rows, bool flooded) {
      std::printf("Tor-like peer's transfers pooled, %-44s %4.0f/%zu   answered %4.0f   p50 %6.0f ms   p99 %6.0f ms",
                  what, median_of(rows, pooled), kTransfers, median_of(rows, answered), median_of(rows, p50),
                  median_of(rows, p99));
      if (flooded) {
        std::printf("   flood %6.0f frames/s, %4.1f %% unanswered   node %.2f cores",
                    median_of(rows, [](const Beside& b) { return b.frames_per_second; }),
                    100 * median_of(rows, [](const Beside& b) { return b.unanswered_share; }),
                    median_of(rows, [](const Beside& b) { return b.cores; }));
      }
      std::printf("\n");
    };
    print("alone (one transfer pooled before):", alone, false);
    print("beside the bad-signature flood:", warm, true);
    print("beside the flood, no transfer before:", cold, true);
    const double base = median_of(alone, pooled);
    std::printf("Tor-like peer's transfers pooled beside the bad-signature flood: %.2f x alone (goal 1), "
                "with no transfer before %.2f x   load average %s\n",
                base > 0 ? median_of(warm, pooled) / base : 0, base > 0 ? median_of(cold, pooled) / base : 0,
                load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tx_budget: %s\n", e.what());
    return 1;
  }
  return 0;
}
