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

}  // namespace qeln::desktop

namespace qeln::json {

bool Codec<desktop::SetupStepStatus>::read(Reader& r, desktop::SetupStepStatus& out) {
  std::string_view text;
  if (!r.read_string_view(text)) return false;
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
