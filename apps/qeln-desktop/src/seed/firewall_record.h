#pragma once
// The firewall rules a seed-setup run has seen in place, kept in the data
// root (firewall-rules.json), so a later start trusts them instead of asking
// for administrator rights again. A rule is a tool and a port ("ufw 28333").

#include <filesystem>
#include <string>
#include <vector>

#include "ledger/error.h"

namespace qeln::desktop {

// <data root>/firewall-rules.json.
std::filesystem::path firewall_record_path(const std::filesystem::path& data_root);

// The keys recorded; none when the file is missing, too large or does not
// read as the record (a damaged record only costs a prompt).
std::vector<std::string> load_confirmed_firewall_rules(const std::filesystem::path& data_root);

// Writes the keys (atomically). Errors: the writer's text.
Status save_confirmed_firewall_rules(const std::filesystem::path& data_root, const std::vector<std::string>& keys);

}  // namespace qeln::desktop
