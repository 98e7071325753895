// libFuzzer target for what a peer sends the listener: arbitrary bytes as
// the payload of one request frame, served over loopback by the node's
// inbound connection handler against a small chain built once per process
// (with its mempool, orphan and known-peers files). A pushed transaction or
// block runs through the whole inbound check: message, magic, decoding,
// structure, signatures against the chain's outputs, mempool policy, fork
// choice, orphan parking. Files an input changed are put back afterwards.
//
// A reply frame comes back exactly when the payload is a message of our
// network, and it is itself a message of our network.

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "fuzz_support.h"
#include "ledger/chain_file.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/text.h"
#include "p2p/frame.h"
#include "p2p/inbound.h"
#include "p2p/messages.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"

namespace {

namespace p2p = qeln::p2p;
namespace t = qeln::testing;
using qeln::fuzz::require;

std::string frame_of(std::string_view payload) {
  std::string frame;
  const std::uint32_t words[] = {p2p::network_magic(), static_cast<std::uint32_t>(payload.size())};
  for (const std::uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((word >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

std::string message_text(p2p::P2PMessage message) { return p2p::serialize_p2p_message(message); }

std::string tx_message(const qeln::Transaction& tx) {
  std::string data;
  qeln::serialize_transaction_compact(tx, data);
  return message_text({p2p::TxMessage{p2p::network_magic(), qeln::compute_txid_hex(tx), data}});
}

std::string block_message(const qeln::Block& block) {
  std::string data;
  qeln::serialize_block_compact(block, data);
  return message_text({p2p::BlockMessage{p2p::network_magic(), block.header.height,
                                         qeln::block_hash_hex(block.header), block.transactions.size(), data}});
}

// The seeds: one request of each kind, and pushed transactions and blocks
// that pass, fail late, fork and wait as orphans.
qeln::fuzz::NamedSeeds make_seeds(const qeln::Chain& chain, const t::TestWallet& miner) {
  const std::uint32_t magic = p2p::network_magic();
  const t::TestWallet payee = t::test_wallet("fuzz-inbound-payee");
  qeln::fuzz::NamedSeeds seeds;
  seeds.emplace_back("hello.json", message_text({p2p::HelloMessage{magic, 1, 2, "127.0.0.1:28999"}}));
  seeds.emplace_back("ping.json", message_text({p2p::PingMessage{magic, 7}}));
  seeds.emplace_back("getheaders.json",
                     message_text({p2p::GetHeadersMessage{magic, 1, {qeln::block_hash_hex(chain.blocks[1].header)}, 16}}));
  seeds.emplace_back("getblock.json", message_text({p2p::GetBlockMessage{magic, 2, std::nullopt}}));

  const qeln::Transaction transfer = t::make_transfer(chain, miner, payee.address, 1'000'000, 10'000);
  seeds.emplace_back("tx.json", tx_message(transfer));
  qeln::Transaction forged = transfer;
  forged.outputs.front().value += 1;
  seeds.emplace_back("tx_bad_signature.json", tx_message(forged));

  const qeln::Block next = t::make_block(chain, {transfer}, miner.address);
  seeds.emplace_back("block_next.json", block_message(next));
  qeln::Chain longer = chain;
  t::extend_chain(longer, next);
  const qeln::Block beyond = t::make_block(longer, {}, miner.address);
  seeds.emplace_back("block_orphan.json", block_message(beyond));
  const qeln::Chain shorter = t::chain_prefix(chain, chain.blocks.size() - 1);
  const qeln::Block fork = t::make_block(shorter, {}, payee.address, {.timestamp = chain.blocks.back().header.timestamp + 1});
  seeds.emplace_back("block_fork.json", block_message(fork));
  return seeds;
}

struct Node {
  qeln::fuzz::LoopbackRunner runner;
  std::filesystem::path dir = qeln::fuzz::scratch_dir() / "inbound";
  qeln::Chain chain;
  std::vector<qeln::fuzz::KeptFile> files;
  p2p::InboundPeer peer;

  Node() {
    std::filesystem::create_directories(dir);
    const t::TestWallet miner = t::test_wallet("fuzz-inbound-miner");
    chain = t::make_chain(4, miner);
    qeln::fuzz::write_seeds_if_asked(make_seeds(chain, miner));
    if (!qeln::save_chain(chain, dir / "chain.json")) qeln::fuzz::fail();
    files.emplace_back(dir / "chain.json", qeln::fuzz::file_bytes(dir / "chain.json"));
    files.emplace_back(dir / "mempool.json", std::nullopt);
    files.emplace_back(dir / "orphans.json", std::nullopt);
    files.emplace_back(dir / "known_peers.json", std::nullopt);
    peer.peer = "127.0.0.1";
    peer.peer_reputation_path = (dir / "peer_reputation.json").string();
    peer.chain_path = (dir / "chain.json").string();
    peer.mempool_path = (dir / "mempool.json").string();
    peer.orphans_path = (dir / "orphans.json").string();
    peer.known_peers_path = (dir / "known_peers.json").string();
  }
};

bool is_request_of_our_network(std::string_view payload) {
  if (payload.empty() || !qeln::is_valid_utf8(payload)) return false;
  auto message = p2p::deserialize_p2p_message(payload);
  return message && p2p::check_message_magic(p2p::message_magic(*message)).has_value();
}

Node& node() {
  static Node served;
  return served;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Node& node = ::node();
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (payload.size() > p2p::max_message_size_bytes()) return 0;
  const std::string frame = frame_of(payload);
  const qeln::fuzz::Exchange exchange =
      qeln::fuzz::exchange_with(node.runner, frame, [&](boost::asio::ip::tcp::socket socket) {
        return p2p::handle_inbound_peer(std::move(socket), node.peer);
      });
  for (qeln::fuzz::KeptFile& file : node.files) file.restore();

  if (!is_request_of_our_network(payload)) {
    require(exchange.received.empty());
    return 0;
  }
  require(exchange.clean_end && exchange.received.size() > p2p::kFrameHeaderBytes);
  std::array<std::uint8_t, p2p::kFrameHeaderBytes> head{};
  std::memcpy(head.data(), exchange.received.data(), head.size());
  const p2p::FrameHeader header = p2p::decode_frame_header(head);
  require(header.magic == p2p::network_magic());
  require(header.length == exchange.received.size() - p2p::kFrameHeaderBytes);
  auto reply = p2p::deserialize_p2p_message(std::string_view(exchange.received).substr(p2p::kFrameHeaderBytes));
  require(reply && p2p::message_magic(*reply) == p2p::network_magic());
  return 0;
}
