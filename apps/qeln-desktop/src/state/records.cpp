/*
 * Gives each setup outcome its JSON and log wording, reads the JSON form back, and stamps new
 * router mappings with the end of their lease.
 */
#include "state/records.h"

namespace qeln::desktop {

std::string_view setup_step_json_text(SetupStepStatus status) {
  switch (status) {
    case SetupStepStatus::done: return "done";
    case SetupStepStatus::failed: return "failed";
    case SetupStepStatus::unsupported: break;
  }
  return "unsupported";
}

std::string_view setup_step_log_text(SetupStepStatus status) {
  switch (status) {
    case SetupStepStatus::done: return "Done";
    case SetupStepStatus::failed: return "Failed";
    case SetupStepStatus::unsupported: break;
  }
  return "Unsupported";
}

RouterMapping router_mapping_for(std::string control_url, std::string service_type, std::string internal_client,
                                 std::uint16_t external_port, std::chrono::seconds lease) {
  // Steady time is immune to clock changes but means nothing after a reboot, so the end is kept on
  // both clocks. Wall time is cut to whole seconds first: 1000.9 with a lease of 3600 gives 4600.
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return RouterMapping{std::move(control_url), std::move(service_type), std::move(internal_client), external_port,
                       std::chrono::steady_clock::now() + lease, (wall + lease).count()};
}

}  // namespace qeln::desktop

namespace qeln::json {

bool Codec<desktop::SetupStepStatus>::read(Reader& r, desktop::SetupStepStatus& out) {
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  // Matching against the writer's own texts keeps reading and writing in step. The comparison is
  // exact, so "Done" is refused, and out stays untouched on failure.
  for (auto status : {desktop::SetupStepStatus::done, desktop::SetupStepStatus::failed,
                      desktop::SetupStepStatus::unsupported}) {
    if (text == desktop::setup_step_json_text(status)) {
      out = status;
      return true;
    }
  }
  return r.fail("unknown variant `" + std::string(text) + "`, expected one of `done`, `failed`, `unsupported`");
}

}  // namespace qeln::json
