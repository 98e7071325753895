/*
 * Turns TOML text into a NodeConfig and decides which source the node's settings come from.
 * resolve_node_config picks the file, load_node_config reads it under a size cap, and
 * parse_node_config_toml parses it and hands each known section to map_section. The mapping is
 * driven by tables that pair a key with a pointer to a record member, and the member's type
 * selects the reader that checks the value. A failure travels up as a message with its place in
 * the text, until render_error draws the offending line with carets under it. The first failure
 * ends the mapping.
 */
#include "runtime/config.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include <toml++/toml.h>

#include "ledger/files.h"
#include "ledger/json_reader.h"
#include "ledger/text.h"

namespace qeln {

std::string default_data_dir() { return "data/testnet"; }
std::string default_chain_path() { return "chain.json"; }
std::string default_mempool_path() { return "mempool.json"; }
std::string default_profile_path() { return "profile.json"; }
std::string default_known_peers_path() { return "known_peers.json"; }
std::string default_orphans_path() { return "orphans.json"; }
std::string default_peer_reputation_path() { return "peer_reputation.json"; }
std::string default_genesis_identifier() { return "qeln-testnet-genesis-v1"; }
// The project keeps no release host yet; operators point this at theirs. A
// name under .invalid never resolves, so the default check finds nothing.
std::string default_update_check_url() { return "https://updates.qeln.invalid/update.json"; }

// Sets exactly the six keys that the field tables below mark as required; all other settings keep
// the initial values of their records. A key made required there needs a value here as well, or
// the built-in configuration would lack it.
NodeConfig default_node_config() {
  NodeConfig config;
  config.node.network = "testnet";
  config.p2p.listen_addr = "127.0.0.1:28333";
  config.p2p.max_peers = 32;
  config.rpc.listen_addr = "127.0.0.1:28332";
  config.mining.miner_address = "qeln1testminer0000000000000000000000000";
  config.mining.difficulty = 4;
  return config;
}

bool is_mainnet_network(std::string_view network) {
  return equals_ignore_ascii_case(network, "mainnet");
}

namespace {

// A mapping failure and where it points in the text.
struct MapError {
  std::string message;
  toml::source_region where;
};

using MapStatus = std::expected<void, MapError>;

// Takes the place from the node given, so the carets land under the value that failed and not
// under its key.
MapStatus fail(std::string message, const toml::node& at) {
  return std::unexpected(MapError{std::move(message), at.source()});
}

// Keeps a float recognisable in a message: text with neither a point nor an exponent gets ".0", so
// 3 reads as 3.0 while 1e+30 stays as it is. NaN and the infinities must leave first, since "inf"
// has neither character and would become "inf.0".
std::string show_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The found value as the type and range messages show it.
std::string describe_value(const toml::node& node) {
  if (const auto* s = node.as_string()) return "string " + json::debug_quoted(s->get());
  if (const auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = node.as_floating_point()) return fmt::format("floating point `{}`", show_float(f->get()));
  if (const auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  return "map";  // tables and date-time values
}

MapStatus type_error(const toml::node& node, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_value(node), expected), node);
}

MapStatus read_value(const toml::node& node, std::string& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return type_error(node, "a string");
  out = s->get();
  return {};
}

MapStatus read_value(const toml::node& node, bool& out) {
  const auto* b = node.as_boolean();
  if (b == nullptr) return type_error(node, "a boolean");
  out = b->get();
  return {};
}

// Reads a TOML integer, which is a signed 64-bit value, into a member of another width. The range
// check comes before the cast, so the cast never changes the number: for a u32, 4294967295 passes
// and 4294967296 fails, and -1 fails for either unsigned type.
template <class Int>
MapStatus read_integer(const toml::node& node, Int& out, std::string_view expected) {
  const auto* i = node.as_integer();
  if (i == nullptr) return type_error(node, expected);
  constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  // The largest u64 does not fit the signed type of the parsed value, so the limit is capped at
  // the int64 maximum; casting it directly would give -1 and refuse every number. std::cmp_greater
  // is needed because a plain comparison would mix signed and unsigned operands.
  constexpr auto kMax = std::cmp_greater(std::numeric_limits<Int>::max(), std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(std::numeric_limits<Int>::max());
  const std::int64_t v = i->get();
  if (v < kMin || v > kMax) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected), node);
  }
  out = static_cast<Int>(v);
  return {};
}

MapStatus read_value(const toml::node& node, std::uint64_t& out) { return read_integer(node, out, "u64"); }
MapStatus read_value(const toml::node& node, std::uint32_t& out) { return read_integer(node, out, "u32"); }
MapStatus read_value(const toml::node& node, std::int32_t& out) { return read_integer(node, out, "i32"); }

// Collects into a local list first, so the target keeps its old value when an element is not a
// string. The error then points at that element, not at the whole array.
MapStatus read_value(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return type_error(node, "a sequence");
  std::vector<std::string> items;
  for (const auto& element : *array) {
    std::string item;
    if (auto r = read_value(element, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// One key of a section: its name, whether a file must give it, and where it
// lands in the record.
template <class Section>
struct Field {
  using Target = std::variant<std::string Section::*, std::uint64_t Section::*, std::uint32_t Section::*,
                              std::int32_t Section::*, bool Section::*, std::vector<std::string> Section::*>;
  // Compared byte for byte with the key in the file, and quoted in the message about a missing
  // field.
  std::string_view name;
  bool required;
  // The alternative held here fixes the type that is read. A member of a new type needs both an
  // alternative in Target and a read_value overload.
  Target target;
  // Keys added after the positional form was fixed are read by name only,
  // so that a section's array keeps its length and its messages.
  bool positional = true;
};

// std::visit calls the lambda with the member pointer at its real type, so overload resolution
// picks the matching read_value at compile time.
template <class Section>
MapStatus read_field(const toml::node& node, const Field<Section>& field, Section& out) {
  return std::visit([&](auto member) { return read_value(node, out.*member); }, field.target);
}

using S = NodeSection;
// The order of entries is part of the file format: a section written as an array is read by index,
// so moving or inserting an entry changes what existing arrays mean. Add new keys at the end with
// positional set to false.
const Field<NodeSection> kNodeFields[] = {
    {"network", true, &S::network},
    {"data_dir", false, &S::data_dir},
    {"chain_path", false, &S::chain_path},
    {"mempool_path", false, &S::mempool_path},
    {"profile_path", false, &S::profile_path},
    {"known_peers_path", false, &S::known_peers_path},
    {"orphans_path", false, &S::orphans_path},
    {"peer_reputation_path", false, &S::peer_reputation_path},
    {"bootstrap_peers", false, &S::bootstrap_peers},
    {"network_magic", false, &S::network_magic},
    {"genesis_identifier", false, &S::genesis_identifier},
    {"target_block_time_seconds", false, &S::target_block_time_seconds},
    {"default_difficulty", false, &S::default_difficulty},
    {"update_check_enabled", false, &S::update_check_enabled},
    {"update_check_url", false, &S::update_check_url},
    {"update_check_interval_seconds", false, &S::update_check_interval_seconds},
};
// The one entry marked as not positional has to stay last, because map_section counts the
// positional entries and then reads that many from the front.
const Field<P2PSection> kP2PFields[] = {
    {"listen_addr", true, &P2PSection::listen_addr},
    {"max_peers", true, &P2PSection::max_peers},
    {"max_orphans", false, &P2PSection::max_orphans},
    {"max_message_size_bytes", false, &P2PSection::max_message_size_bytes},
    {"read_timeout_ms", false, &P2PSection::read_timeout_ms},
    {"write_timeout_ms", false, &P2PSection::write_timeout_ms},
    {"bad_peer_ban_threshold", false, &P2PSection::bad_peer_ban_threshold},
    {"ban_duration_seconds", false, &P2PSection::ban_duration_seconds},
    {"first_byte_timeout_ms", false, &P2PSection::first_byte_timeout_ms},
    {"loopback_first_byte_timeout_ms", false, &P2PSection::loopback_first_byte_timeout_ms},
    {"max_connections_per_address", false, &P2PSection::max_connections_per_address},
    {"max_loopback_connections_per_address", false, &P2PSection::max_loopback_connections_per_address},
    {"announcements_per_source_per_hour", false, &P2PSection::announcements_per_source_per_hour},
    {"loopback_announcements_per_source_per_hour", false, &P2PSection::loopback_announcements_per_source_per_hour},
    {"max_orphan_height_above_tip", false, &P2PSection::max_orphan_height_above_tip},
    {"max_sync_memory_bytes", false, &P2PSection::max_sync_memory_bytes},
    {"min_sync_bytes_per_second", false, &P2PSection::min_sync_bytes_per_second, false},
};
// Two entries are positional, so the array form is the address followed by the read-only flag; the
// session limits can be set by name only.
const Field<RpcSection> kRpcFields[] = {
    {"listen_addr", true, &RpcSection::listen_addr},
    {"public_read_only", false, &RpcSection::public_read_only},
    {"max_sessions", false, &RpcSection::max_sessions, false},
    {"max_sessions_per_profile", false, &RpcSection::max_sessions_per_profile, false},
    {"session_idle_timeout_seconds", false, &RpcSection::session_idle_timeout_seconds, false},
};
// In array form this is the address and then the difficulty, both required; `threads` is reached
// by name only.
const Field<MiningSection> kMiningFields[] = {
    {"miner_address", true, &MiningSection::miner_address},
    {"difficulty", true, &MiningSection::difficulty},
    {"threads", false, &MiningSection::threads, false},
};
// No key is required, so an empty `[mempool]` table is enough. The section itself must still be
// there, as parse_node_config_toml asks for all five.
const Field<MempoolSection> kMempoolFields[] = {
    {"max_transactions", false, &MempoolSection::max_transactions},
    {"max_size_bytes", false, &MempoolSection::max_size_bytes},
    {"max_tx_size_bytes", false, &MempoolSection::max_tx_size_bytes},
    {"min_fee_satoshi", false, &MempoolSection::min_fee_satoshi},
    {"tx_expiry_seconds", false, &MempoolSection::tx_expiry_seconds},
    {"relay_min_fee_satoshi", false, &MempoolSection::relay_min_fee_satoshi},
    {"relay_max_tx_size_bytes", false, &MempoolSection::relay_max_tx_size_bytes},
    {"reject_orphan_txs", false, &MempoolSection::reject_orphan_txs},
};

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The entries of a table in the order they stand in the file (the parser
// keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  // The pointers refer into the table, so the list must not outlive it. The order decides which of
  // several mistakes is reported: the one that stands first in the text.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  return entries;
}

template <class Section>
MapStatus map_section(const toml::node& node, std::span<const Field<Section>> fields,
                      std::string_view struct_name, Section& out) {
  // Starts from the record's own initial values, which is how keys left out of the file get their
  // defaults. The values of default_node_config play no part here.
  out = Section{};
  if (const auto* array = node.as_array()) {
    // Positional form: values in key order; missing trailing keys default.
    const std::size_t given = array->size();
    // Counts the entries the array form may fill. For mining that is 2 of 3, so an array holding
    // only an address stops at index 1, where the required difficulty is missing, with "invalid
    // length 1, expected struct MiningSection with 2 elements".
    const auto positional = static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [](const Field<Section>& f) { return f.positional; }));
    for (std::size_t i = 0; i < positional; ++i) {
      if (i < given) {
        if (auto r = read_field((*array)[i], fields[i], out); !r) return r;
      } else if (fields[i].required) {
        return fail(fmt::format("invalid length {}, expected {} with {} elements", given, struct_name, positional),
                    node);
      }
    }
    return {};
  }
  // Declared outside the branch below because `table` may point at it until the end of the
  // function.
  const toml::table empty;
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    // A date-time value reads as a table without any known key.
    if (!node.is_date() && !node.is_time() && !node.is_date_time()) return type_error(node, struct_name);
    // A date given for p2p therefore fails with a missing `listen_addr`, while one given for
    // mempool leaves that section at its defaults.
    table = &empty;
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : in_file_order(*table)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no entry runs through the loop without effect, so unknown keys are
      // ignored.
      if (fields[i].name != key->str()) continue;
      if (auto r = read_field(*value, fields[i], out); !r) return r;
      seen[i] = true;
    }
  }
  // Runs after all given values have been read, so a wrong value is reported before a missing key.
  // Among missing keys, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].name), node);
  }
  return {};
}

// "TOML parse error at line L, column C", the line with a caret under the
// place, then the message.
std::string render_error(std::string_view text, const toml::source_region& where, std::string_view message) {
  // Lines and columns count from 1. The clamp covers a region without a position, whose zeros
  // would make `column - 1` below wrap around to a huge width.
  const auto line_no = std::max<toml::source_index>(where.begin.line, 1);
  const auto column = std::max<toml::source_index>(where.begin.column, 1);
  std::string_view rest = text;
  // Drops one line per turn. If the text ends before the wanted line, the rest becomes empty and a
  // blank line is shown.
  for (toml::source_index i = 1; i < line_no && !rest.empty(); ++i) {
    const auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  // In a file with CRLF line ends the carriage return would otherwise be printed inside the
  // message.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // At least one caret is drawn, also for a region that spans several lines. On a single line the
  // end column is exclusive: from column 10 to 13 gives three carets.
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  }
  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n", line_no, column,
                     gutter, number, line, gutter, std::string(column - 1, ' '), std::string(width, '^'),
                     message);
}

}  // namespace

Result<NodeConfig> parse_node_config_toml(std::string_view text) {
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; catching it here keeps the function's contract of
    // returning errors as values.
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return std::unexpected(render_error(text, err.source(), err.description()));
  }

  NodeConfig config;
  // The positions match kSections below; a section added to one must be added to the other and to
  // the chain of names.
  bool have[5] = {false, false, false, false, false};
  for (const auto& [key, value] : in_file_order(root)) {
    const std::string_view name = key->str();
    MapStatus status;
    if (name == "node") {
      // The section type is spelled out because it cannot be deduced from a plain array where a
      // span is expected.
      status = map_section<NodeSection>(*value, kNodeFields, "struct NodeSection", config.node);
      have[0] = true;
    } else if (name == "p2p") {
      status = map_section<P2PSection>(*value, kP2PFields, "struct P2PSection", config.p2p);
      have[1] = true;
    } else if (name == "rpc") {
      status = map_section<RpcSection>(*value, kRpcFields, "struct RpcSection", config.rpc);
      have[2] = true;
    } else if (name == "mining") {
      status = map_section<MiningSection>(*value, kMiningFields, "struct MiningSection", config.mining);
      have[3] = true;
    } else if (name == "mempool") {
      status = map_section<MempoolSection>(*value, kMempoolFields, "struct MempoolSection", config.mempool);
      have[4] = true;
    } else {
      // Unknown top-level names are skipped without a message, whatever their value is.
      continue;
    }
    if (!status) return std::unexpected(render_error(text, status.error().where, status.error().message));
  }
  constexpr std::string_view kSections[] = {"node", "p2p", "rpc", "mining", "mempool"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!have[i]) {
      // A missing section has no node to point at, so the error is placed at the start of the
      // text.
      toml::source_region top;
      top.begin = {1, 1};
      top.end = {1, 1};
      return std::unexpected(render_error(text, top, fmt::format("missing field `{}`", kSections[i])));
    }
  }
  return config;
}

// Puts the path in front of both kinds of failure, since neither the rendered parse error nor the
// mapping knows which file the text came from.
Result<NodeConfig> load_node_config(std::string_view path) {
  auto text = read_file_utf8(std::filesystem::path(std::string(path)), kMaxSmallStateFileBytes);
  if (!text) return std::unexpected(fmt::format("config read failed ({}): {}", path, text.error().message));
  auto config = parse_node_config_toml(*text);
  if (!config) return std::unexpected(fmt::format("config parse failed ({}): {}", path, config.error()));
  return config;
}

// Returns nothing only when the caller named a file that does not load: an explicit choice is
// never replaced by other settings. Without a path, the default file is tried and the built-in
// settings are the last resort. The second member of the result records which source was used.
std::optional<ResolvedConfig> resolve_node_config(const std::optional<std::string>& config_path) {
  if (config_path) {
    auto config = load_node_config(*config_path);
    if (!config) {
      // Pushes out buffered normal output first, so the error appears after it when both streams
      // share a terminal.
      std::fflush(stdout);
      fmt::print(stderr, "Config yuklenemedi: {}\n", config.error());
      return std::nullopt;
    }
    return ResolvedConfig{std::move(*config), *config_path};
  }
  std::error_code ec;
  const std::filesystem::path fallback{std::string(kDefaultConfigFile)};
  // The overload with an error code does not throw; a failed check counts as no file.
  if (std::filesystem::exists(fallback, ec)) {
    auto config = load_node_config(kDefaultConfigFile);
    if (config) return ResolvedConfig{std::move(*config), std::string(kDefaultConfigFile)};
    // A default file that fails to load is not fatal: the reason is printed and control goes on to
    // the built-in settings.
    fmt::print(stderr, "Varsayilan config yuklenemedi: {}\n", config.error());
  }
  fmt::print("Uyari: config dosyasi bulunamadi, guvenli fallback ile default runtime ayarlari kullaniliyor.\n");
  return ResolvedConfig{default_node_config(), std::string(kBuiltinConfigSource)};
}

}  // namespace qeln
