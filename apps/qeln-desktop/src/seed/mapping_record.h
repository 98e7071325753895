#pragma once
// The router mappings of this desktop, kept in the data root
// (router-mappings.json) beside the copy in the runtime, which always
// equals what the file holds: the mapping held now, and earlier ones the
// router may still hold (for an address this machine had before, whose
// delete the router refused; an add that got no answer), so that a later
// run, also after a restart, knows them for its own and deletes them.

#include <filesystem>
#include <optional>
#include <vector>

#include "ledger/error.h"
#include "state/records.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

struct MappingRecord {
  std::optional<RouterMapping> held;
  std::vector<RouterMapping> earlier;
  bool operator==(const MappingRecord&) const = default;
};

// <data root>/router-mappings.json.
std::filesystem::path mapping_record_path(const std::filesystem::path& data_root);

// The record; empty when the file is missing, too large or does not read as
// the record. Mappings whose lease has ended are left out.
MappingRecord load_mapping_record(const std::filesystem::path& data_root);

// Writes the record (atomically). Errors: "router mapping record not written
// ({}): {}".
Status save_mapping_record(const std::filesystem::path& data_root, const MappingRecord& record);

// Under the lock: the record as the runtime holds it, read from the data
// root the first time (the runtime's data_root, else `data_root`).
MappingRecord router_record(DesktopRuntimeState& state, const std::optional<std::filesystem::path>& data_root);

// Under the lock: the runtime's copy and the file both become `record`;
// a failed write is logged.
void store_router_record(DesktopRuntimeState& state, const std::optional<std::filesystem::path>& data_root,
                         MappingRecord record);

}  // namespace qeln::desktop
