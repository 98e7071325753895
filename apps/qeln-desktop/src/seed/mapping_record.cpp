/*
 * Keeps the router mappings in two places, the runtime state and a JSON file, and moves them
 * between the two. Leases are stored as Unix times and turned back into steady-clock deadlines on
 * loading, where each entry is also checked again. router_record fills the state from the file
 * once and returns the unexpired part; store_router_record replaces the state and writes the file
 * when needed. It writes just what it is given, so a caller that wants to keep what the file holds
 * must call router_record first. Both change the shared state and need the caller to hold its
 * lock.
 */
#include "seed/mapping_record.h"

#include <chrono>

#include <fmt/core.h>

#include "ledger/files.h"
#include "ledger/json.h"
#include "logs/desktop_log.h"
#include "net/public_address.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

constexpr std::uint64_t kRecordMaxBytes = 64 * 1024;
// Applied on loading and on saving; entries past the first 16 are dropped.
constexpr std::size_t kMaxEarlier = 16;

struct StoredMapping {
  std::string control_url;
  std::string service_type;
  std::string internal_client;
  std::uint16_t external_port = 0;
  std::int64_t lease_ends_unix = 0;
};

struct StoredRecord {
  std::optional<StoredMapping> held;
  std::vector<StoredMapping> earlier;
};

constexpr auto describe(json::Tag<StoredMapping>) {
  using M = StoredMapping;
  return json::record<M>("StoredMapping", json::field("control_url", &M::control_url),
                         json::field("service_type", &M::service_type),
                         json::field("internal_client", &M::internal_client),
                         json::field("external_port", &M::external_port),
                         json::field("lease_ends_unix", &M::lease_ends_unix));
}

constexpr auto describe(json::Tag<StoredRecord>) {
  return json::record<StoredRecord>("StoredRecord", json::field("held", &StoredRecord::held),
                                    json::field("earlier", &StoredRecord::earlier));
}

// Wall-clock time, because a steady-clock value means nothing after a restart.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A control URL as a gateway on the LAN names it: plain http on an IPv4
// address that is not this machine's loopback (the file must not be able to
// aim the desktop's requests at a service of its own).
bool lan_control_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme) || url.size() > 256) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  return is_dotted_ipv4(host) && !host.starts_with("127.") && !host.starts_with("0.");
}

// A stored mapping still within its lease, on the steady clock too.
std::optional<RouterMapping> from_stored(const StoredMapping& m, std::int64_t now) {
  if (m.external_port == 0 || !is_dotted_ipv4(m.internal_client) || !lan_control_url(m.control_url) ||
      m.lease_ends_unix <= now) {
    return std::nullopt;
  }
  // The time left is carried over to the steady clock: a lease ending at 1000600, read at 1000000,
  // ends 600 seconds from now. Later changes of the system time then do not move that deadline.
  return RouterMapping{m.control_url, m.service_type, m.internal_client, m.external_port,
                       std::chrono::steady_clock::now() + std::chrono::seconds(m.lease_ends_unix - now),
                       m.lease_ends_unix};
}

// The steady-clock deadline is left out, as from_stored rebuilds it from lease_ends_unix.
StoredMapping to_stored(const RouterMapping& m) {
  return StoredMapping{m.control_url, m.service_type, m.internal_client, m.external_port, m.lease_ends_unix};
}

}  // namespace

std::filesystem::path mapping_record_path(const std::filesystem::path& data_root) {
  return data_root / "router-mappings.json";
}

MappingRecord load_mapping_record(const std::filesystem::path& data_root) {
  MappingRecord out;
  auto text = read_file_utf8(mapping_record_path(data_root), kRecordMaxBytes);
  if (!text) return out;
  auto stored = json::parse<StoredRecord>(*text);
  if (!stored) return out;
  const std::int64_t now = unix_now();
  if (stored->held) out.held = from_stored(*stored->held, now);
  for (const StoredMapping& m : stored->earlier) {
    // Counts accepted mappings only, so expired or malformed entries do not use up the limit.
    if (out.earlier.size() == kMaxEarlier) break;
    if (auto mapping = from_stored(m, now)) out.earlier.push_back(std::move(*mapping));
  }
  return out;
}

Status save_mapping_record(const std::filesystem::path& data_root, const MappingRecord& record) {
  StoredRecord stored;
  if (record.held) stored.held = to_stored(*record.held);
  for (const RouterMapping& m : record.earlier) {
    if (stored.earlier.size() == kMaxEarlier) break;
    stored.earlier.push_back(to_stored(m));
  }
  const auto path = mapping_record_path(data_root);
  // Comes before the write, which needs the folder to exist.
  if (auto made = ensure_private_folder(data_root); !made) {
    return std::unexpected(fmt::format("router mapping record not written ({}): {}", path.string(), made.error()));
  }
  if (auto written = write_file_atomic(path, json::to_json(stored, json::Style::pretty)); !written) {
    return std::unexpected(
        fmt::format("router mapping record not written ({}): {}", path.string(), written.error().message));
  }
  return {};
}

MappingRecord router_record(DesktopRuntimeState& state, const std::optional<std::filesystem::path>& data_root) {
  // With no data root known yet the flag stays false, so a later call tries the file again. A file
  // that is missing or does not parse still counts as loaded, with an empty record.
  if (!state.router_record_loaded) {
    const auto& root = state.data_root ? state.data_root : data_root;
    if (root) {
      const MappingRecord loaded = load_mapping_record(*root);
      // A mapping made before the file was read (it could not be) stays.
      if (!state.router_mapping) state.router_mapping = loaded.held;
      state.earlier_router_mappings = loaded.earlier;
      state.router_record_loaded = true;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // Expired mappings are left out of the returned copy only; the state keeps them until the next
  // store.
  MappingRecord out{state.router_mapping, {}};
  if (out.held && out.held->lease_ends <= now) out.held.reset();
  for (const RouterMapping& m : state.earlier_router_mappings) {
    if (m.lease_ends > now) out.earlier.push_back(m);
  }
  return out;
}

void store_router_record(DesktopRuntimeState& state, const std::optional<std::filesystem::path>& data_root,
                         MappingRecord record) {
  // Taken before the state is overwritten, or the comparison below would always find the record
  // unchanged.
  const MappingRecord before{state.router_mapping, state.earlier_router_mappings};
  state.router_mapping = record.held;
  state.earlier_router_mappings = record.earlier;
  const auto& root = state.data_root ? state.data_root : data_root;
  // An unchanged record skips the write only if the file was already read or written; before that,
  // the file may differ from the state. Without a data root the record lives in memory alone.
  if (!root || (before == record && state.router_record_loaded)) return;
  // Set so that a later router_record does not load the file and replace the earlier mappings just
  // stored.
  state.router_record_loaded = true;
  if (auto saved = save_mapping_record(*root, record); !saved) append_log_line(state, "seed setup: " + saved.error());
}

}  // namespace qeln::desktop
