/*
 * Scores peers, derives bans from the scores, and keeps both in memory and in a JSON file.
 * Addresses become keys first; the score functions then work on a plain store that their caller
 * protects. On the listener's side, reward_peer and penalize_peer change the shared store and its
 * version under one mutex, then save_behind signals a background writer, whose write_newest saves
 * a copy when the version has moved on. penalize_peer_in_file instead loads, changes and saves in
 * one go under the file's lock.
 */
#include "p2p/reputation.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/text.h"
#include "p2p/console.h"
#include "p2p/dial.h"
#include "p2p/settings.h"
#include "p2p/state_file.h"

namespace qeln::p2p {
namespace {

// The file's form; "banned" read as a list and kept as a set.
struct ReputationFile {
  std::unordered_map<std::string, std::int32_t> scores;
  std::vector<std::string> banned;
  std::unordered_map<std::string, std::uint64_t> banned_until;
};

constexpr auto describe(json::Tag<ReputationFile>) {
  using F = ReputationFile;
  return json::record<F>("PeerReputationStore", json::field("scores", &F::scores),
                         json::field("banned", &F::banned, json::defaulted),
                         json::field("banned_until", &F::banned_until, json::defaulted));
}

std::uint64_t ban_end(std::uint64_t now) {
  // Tested by subtraction because now + duration could wrap to a time long past and end the ban at
  // once; a duration too large gives the latest time instead.
  const std::uint64_t duration = ban_duration_seconds();
  return duration > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                     : now + duration;
}

void print_save_failure(const IoError& error) {
  // Flushed first, so that earlier output comes before this line when both streams go to the same
  // terminal or file.
  std::fflush(stdout);
  fmt::print(stderr, "peer reputation save failed: {}\n", error.message);
}

}  // namespace

std::string reputation_peer_key(const boost::asio::ip::address& address) {
  // A dual-stack socket reports IPv4 clients in mapped form. Left as it is, one host would have
  // two keys and a ban on one would miss the other.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool is_shared_peer_address(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return is_shared_peer_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) return address.to_v4() == boost::asio::ip::address_v4::loopback();
  return address.to_v6().is_loopback();
}

bool is_shared_peer_key(std::string_view key) { return key == "127.0.0.1" || key == "::1"; }

std::string connection_peer_text(const boost::asio::ip::tcp::endpoint& remote) {
  const std::string ip = reputation_peer_key(remote.address());
  // Only IPv6 text contains a colon. The brackets keep the port apart from the address, and
  // connection_address relies on them to split the two again.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, remote.port());
  return fmt::format("{}:{}", ip, remote.port());
}

std::string outbound_peer_key(std::string_view peer) {
  auto address = split_host_port(peer);
  // Text that does not split into host and port serves as its own key, so the caller still has
  // something to score.
  if (!address) return std::string(peer);
  if (auto literal = literal_endpoint(*address)) {
    if (is_shared_peer_address(literal->address())) return connection_peer_text(*literal);
    return reputation_peer_key(literal->address());
  }
  std::string host = address->host;
  // The lowered copy serves only the localhost test and its key; other names keep their spelling.
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return fmt::format("{}:{}", host, address->port);
  return address->host;
}

IoResult<PeerReputationStore> load_peer_reputation(const std::filesystem::path& path) {
  auto text = read_file_utf8(path, kMaxSmallStateFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto file = json::parse<ReputationFile>(*text);
  if (!file) return std::unexpected(IoError{IoErrorKind::invalid_data, "peer reputation parse failed: " + file.error()});
  PeerReputationStore store;
  store.scores = std::move(file->scores);
  store.banned.insert(file->banned.begin(), file->banned.end());
  store.banned_until = std::move(file->banned_until);
  normalize_peer_reputation(store);
  return store;
}

std::string peer_reputation_json(const PeerReputationStore& store) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("scores");
  json::write(w, store.scores);
  w.key("banned");
  w.begin_array();
  // Written as an array, the form ReputationFile reads back, in the set's own order, which is not
  // fixed.
  for (const std::string& peer : store.banned) w.string(peer);
  w.end_array();
  w.key("banned_until");
  json::write(w, store.banned_until);
  w.end_object();
  return out;
}

IoStatus save_peer_reputation(const PeerReputationStore& store, const std::filesystem::path& path) {
  return write_file_atomic(path, peer_reputation_json(store));
}

void normalize_peer_reputation(PeerReputationStore& store, std::uint64_t now) {
  for (const std::string_view shared : {"127.0.0.1", "::1"}) {
    const std::string key(shared);
    store.scores.erase(key);
    store.banned.erase(key);
    store.banned_until.erase(key);
  }
  const std::uint64_t end = ban_end(now);
  // try_emplace leaves an end already present alone, so reloading does not prolong a ban. At time
  // 1000 with a duration of 3600, a peer listed without an end gets 4600.
  for (const std::string& peer : store.banned) store.banned_until.try_emplace(peer, end);
  const std::int32_t cap = max_peer_score();
  // Applies the present ceiling to scores saved under another threshold: with -3, a saved 10
  // becomes 3.
  for (auto& [peer, score] : store.scores) score = std::min(score, cap);
  expire_peer_bans(store, now);
}

std::int32_t max_peer_score() {
  const std::int32_t threshold = bad_peer_ban_threshold();
  // The smallest i32 has no positive counterpart, and negating it would be undefined behaviour.
  return threshold == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                                : -threshold;
}

void expire_peer_bans(PeerReputationStore& store, std::uint64_t now) {
  // Collected first, because erasing inside the range-for would invalidate the iterator it stands
  // on. A peer listed in banned without an end is not touched here; normalize_peer_reputation
  // gives it one.
  std::vector<std::string> expired;
  for (const auto& [peer, end] : store.banned_until) {
    if (end <= now) expired.push_back(peer);
  }
  for (const std::string& peer : expired) {
    store.banned_until.erase(peer);
    store.banned.erase(peer);
  }
}

std::int32_t increase_peer_score(PeerReputationStore& store, std::string_view peer) {
  std::int32_t& score = store.scores[std::string(peer)];
  const std::int32_t cap = max_peer_score();
  // Comparing before adding avoids overflow and also brings a score above the ceiling down to it.
  // With a ceiling of 3, 2 becomes 3 and 3 stays.
  score = score < cap ? score + 1 : cap;
  // With a threshold of -3, a banned peer at -3 is free again after one reward (-2), while one at
  // -5 stays banned at -4.
  if (score > bad_peer_ban_threshold()) {
    store.banned.erase(std::string(peer));
    store.banned_until.erase(std::string(peer));
  }
  return score;
}

std::int32_t decrease_peer_score(PeerReputationStore& store, std::string_view peer, std::uint64_t now) {
  const std::string key(peer);
  std::int32_t& score = store.scores[key];
  if (score > std::numeric_limits<std::int32_t>::min()) --score;
  // With a threshold of -3, a new peer is banned at its third penalty, and one that had earned 3
  // at its sixth. Each further penalty overwrites the end.
  if (score <= bad_peer_ban_threshold()) {
    store.banned_until[key] = ban_end(now);
    store.banned.insert(key);
  }
  return score;
}

bool is_peer_banned(const PeerReputationStore& store, std::string_view peer, std::uint64_t now) {
  const std::string key(peer);
  // The end outranks the listing: once it is reached the peer is free, even if still in banned.
  // now equal to the end counts as over, as in expire_peer_bans.
  if (auto it = store.banned_until.find(key); it != store.banned_until.end()) return now < it->second;
  return store.banned.contains(key);
}

namespace {

// open_peer_reputation under a lock the caller holds.
PeerReputationStore open_locked(const std::filesystem::path& path) {
  auto loaded = load_for_update<PeerReputationStore>(path, load_peer_reputation, [] {
    return IoResult<PeerReputationStore>(PeerReputationStore{});
  });
  if (loaded) return std::move(*loaded);
  std::fflush(stdout);
  fmt::print(stderr, "peer reputation load failed: {}\n", loaded.error().message);
  return {};
}

// The line, within its peer's share of lines (p2p/console.h): `key` is the
// peer's key, the shared address for each of its connections.
void print_penalty(std::string_view key, std::string_view peer, std::int32_t score, std::string_view reason) {
  // Escaped before both uses, so neither the kind nor the full line carries the reason's raw
  // control characters.
  const std::string shown = escape_for_display(reason);
  print_peer_line(ConsoleStream::out, key, "peer penalized: " + std::string(reason_kind(shown)),
                  fmt::format("peer penalized | peer={} score={} reason={}", peer, score, shown));
}

void print_penalty(std::string_view peer, std::int32_t score, std::string_view reason) {
  print_penalty(peer, peer, score, reason);
}

// "127.0.0.1:port" -> "127.0.0.1", "[::1]:port" -> "::1".
std::string_view connection_address(std::string_view connection) {
  // For "[::1]:28333" the bracket closes at index 4, so three characters from index 1 give "::1".
  // The result is a view into the argument and must not outlive its text.
  if (connection.starts_with('[')) return connection.substr(1, connection.find(']') - 1);
  return connection.substr(0, connection.rfind(':'));
}

}  // namespace

void penalize_connection(std::string_view connection, std::string_view reason) {
  print_penalty(connection_address(connection), connection, -1, reason);
}

PeerReputationStore open_peer_reputation(const std::filesystem::path& path) {
  StateFileLock lock(path);
  return open_locked(path);
}

void penalize_peer_in_file(const std::filesystem::path& path, std::string_view peer, std::string_view reason) {
  // Held from the load to the save, so a change another holder of the lock makes in between cannot
  // be overwritten. open_locked is used because the lock is already taken.
  StateFileLock lock(path);
  PeerReputationStore store = open_locked(path);
  expire_peer_bans(store);
  print_penalty(peer, decrease_peer_score(store, peer), reason);
  if (auto saved = save_peer_reputation(store, path); !saved) print_save_failure(saved.error());
}

SharedPeerReputation::SharedPeerReputation(PeerReputationStore store)
    : state_(std::make_shared<State>()), writing_(std::make_shared<Writing>()) {
  state_->store = std::move(store);
}

bool SharedPeerReputation::check_banned(std::string_view peer) {
  return with_store([&](PeerReputationStore& store) {
    // One reading of the clock serves both calls. Expiry here does not raise the version, so a
    // lifted ban leaves the file only with the next recorded change.
    const std::uint64_t now = unix_now();
    expire_peer_bans(store, now);
    return is_peer_banned(store, peer, now);
  });
}

// Writes a copy of the store when the file lacks its newest version. A
// failed write is not made again until the next change.
std::optional<std::uint64_t> SharedPeerReputation::write_newest(State& state, const std::filesystem::path& path) {
  PeerReputationStore copy;
  std::uint64_t version = 0;
  {
    std::lock_guard guard(state.mutex);
    if (state.saved_version >= state.version) return 0;
    // Copied so that building the text and writing the file happen outside the mutex, and
    // connection tasks need not wait for the disk.
    copy = state.store;
    version = state.version;
  }
  const std::string text = peer_reputation_json(copy);
  IoStatus saved;
  {
    StateFileLock lock(path);
    saved = write_file_atomic(path, text);
  }
  {
    std::lock_guard guard(state.mutex);
    // Records the version copied, not the current one: if 5 was copied and the store reached 7
    // during the write, 5 < 7 still calls for another write.
    state.saved_version = version;
  }
  if (!saved) {
    print_save_failure(saved.error());
    return std::nullopt;
  }
  return text.size();
}

void SharedPeerReputation::save_behind(const std::filesystem::path& path) {
  if (path.empty()) return;  // a store without a file
  std::shared_ptr<WriteBehind> writer;
  {
    std::lock_guard guard(writing_->mutex);
    if (!writing_->writer) {
      // The callback holds its own reference to the state, so changes can still be written after
      // the last SharedPeerReputation is gone. The path of the first call stays in use.
      writing_->writer = WriteBehind::create(path, WriteBehindPace{}, [state = state_, path] {
        return write_newest(*state, path);
      });
    }
    writer = writing_->writer;
  }
  writer->changed();
}

// The parameters are taken by value because the coroutine body starts only when awaited, when the
// caller's own strings may no longer exist.
boost::asio::awaitable<void> reward_peer(SharedPeerReputation reputation, std::filesystem::path path,
                                         std::string peer) {
  // A peer at the ceiling changes nothing, and nothing is written for it.
  const bool changed = reputation.with_store([&](PeerReputationStore& store) {
    // Expiry and a reward can only remove ban entries, so an equal total afterwards means that no
    // ban changed.
    const std::size_t bans = store.banned.size() + store.banned_until.size();
    const auto known = store.scores.find(peer);
    // Absent is kept apart from 0, so a reward that creates an entry counts as a change even if
    // the score ends at 0.
    const std::optional<std::int32_t> before =
        known == store.scores.end() ? std::nullopt : std::optional<std::int32_t>(known->second);
    expire_peer_bans(store);
    const std::int32_t after = increase_peer_score(store, peer);
    const bool same = before == after && store.banned.size() + store.banned_until.size() == bans;
    // Raised under the same lock as the change, so write_newest never copies a change without its
    // version.
    if (!same) ++reputation.state_->version;
    return !same;
  });
  if (changed) reputation.save_behind(path);
  co_return;
}

boost::asio::awaitable<void> penalize_peer(SharedPeerReputation reputation, std::filesystem::path path,
                                           std::string peer, std::string reason) {
  reputation.with_store([&](PeerReputationStore& store) {
    expire_peer_bans(store);
    print_penalty(peer, decrease_peer_score(store, peer), reason);
    // Raised without comparing: even when the score is already at the smallest i32, the penalty
    // can still move the end of the ban.
    ++reputation.state_->version;
  });
  reputation.save_behind(path);
  co_return;
}

}  // namespace qeln::p2p
