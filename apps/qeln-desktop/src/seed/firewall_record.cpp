/*
 * Converts confirmed rules between "tool port" keys, as callers hold them, and a JSON record on
 * disk. Both directions apply the same test, a known tool and a non-zero port, so an entry that
 * fails it is dropped singly while the rest still count. Saving builds the record from the given
 * keys alone, so keys of earlier runs last only if the caller passes them again.
 */
#include "seed/firewall_record.h"

#include <fmt/core.h>

#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/text.h"

namespace qeln::desktop {
namespace {

constexpr std::uint64_t kRecordMaxBytes = 64 * 1024;

struct ConfirmedRule {
  std::string tool;
  std::uint16_t port = 0;
};

struct FirewallRecord {
  std::vector<ConfirmedRule> confirmed;
};

constexpr auto describe(json::Tag<ConfirmedRule>) {
  return json::record<ConfirmedRule>("ConfirmedRule", json::field("tool", &ConfirmedRule::tool),
                                     json::field("port", &ConfirmedRule::port));
}

constexpr auto describe(json::Tag<FirewallRecord>) {
  return json::record<FirewallRecord>("FirewallRecord", json::field("confirmed", &FirewallRecord::confirmed));
}

bool known_tool(std::string_view tool) { return tool == "ufw" || tool == "firewalld"; }

}  // namespace

std::filesystem::path firewall_record_path(const std::filesystem::path& data_root) {
  return data_root / "firewall-rules.json";
}

std::vector<std::string> load_confirmed_firewall_rules(const std::filesystem::path& data_root) {
  auto text = read_file_utf8(firewall_record_path(data_root), kRecordMaxBytes);
  if (!text) return {};
  auto record = json::parse<FirewallRecord>(*text);
  // Text that does not parse counts as no confirmed rules, and the caller gets no error.
  if (!record) return {};
  std::vector<std::string> keys;
  for (const ConfirmedRule& rule : record->confirmed) {
    if (known_tool(rule.tool) && rule.port != 0) keys.push_back(fmt::format("{} {}", rule.tool, rule.port));
  }
  return keys;
}

Status save_confirmed_firewall_rules(const std::filesystem::path& data_root, const std::vector<std::string>& keys) {
  FirewallRecord record;
  for (const std::string& key : keys) {
    // The key splits at its first blank: "ufw 28333" gives the tool "ufw" and the port text
    // "28333".
    const auto blank = key.find(' ');
    if (blank == std::string::npos) continue;
    const std::string_view tool = std::string_view(key).substr(0, blank);
    // The 65535 limit keeps the narrowing to 16 bits below lossless; "ufw 70000" is skipped, not
    // wrapped to 4464.
    auto port = parse_unsigned_decimal(std::string_view(key).substr(blank + 1), 65535);
    if (!port || *port == 0 || !known_tool(tool)) continue;
    record.confirmed.push_back(ConfirmedRule{std::string(tool), static_cast<std::uint16_t>(*port)});
  }
  if (auto written = write_file_atomic(firewall_record_path(data_root), json::to_json(record, json::Style::pretty));
      !written) {
    return std::unexpected(fmt::format("firewall record not written ({}): {}",
                                       firewall_record_path(data_root).string(), written.error().message));
  }
  return {};
}

}  // namespace qeln::desktop
