#include "rpc/profile_bodies.h"

#include "ledger/crypto.h"
#include "rpc/replies.h"

namespace qeln {
namespace {

void wipe(std::optional<std::string>& text) {
  if (text) secure_wipe(*text);
}

}  // namespace

ProfileSignupRequest::~ProfileSignupRequest() { secure_wipe(password); }
ProfileLoginRequest::~ProfileLoginRequest() { secure_wipe(password); }
ProfileRecoveryLoginRequest::~ProfileRecoveryLoginRequest() {
  secure_wipe(recovery_phrase);
  wipe(password);
}
ProfilePrivateKeyLoginRequest::~ProfilePrivateKeyLoginRequest() {
  secure_wipe(private_key);
  wipe(password);
}
ProfileExportRequest::~ProfileExportRequest() { secure_wipe(password); }
ProfileExportKeyRequest::~ProfileExportKeyRequest() { secure_wipe(password); }
ProfileExportRecoveryRequest::~ProfileExportRecoveryRequest() { secure_wipe(password); }
ProfileChangePasswordRequest::~ProfileChangePasswordRequest() {
  secure_wipe(old_password);
  secure_wipe(new_password);
}
ProfileImportRequest::~ProfileImportRequest() { secure_wipe(password); }

std::string invalid_json_body(std::string_view reader_error) {
  std::string message = "invalid json: ";
  message.append(reader_error);
  return error_body(message);
}

}  // namespace qeln
