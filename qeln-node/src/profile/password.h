#pragma once
// For a user who knows the current password: changing it, and seeing the
// recovery phrase again.

#include <filesystem>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"
#include "profile/store.h"

namespace qeln {

// Re-protects the password hash, the private key and the phrase under the new
// password with new salts; the phrase-protected fields stay, so the phrase
// keeps working. Errors: username rules, the password rule (old, then new,
// before anything is read), the log-in's texts, "recovery phrase decode
// failed: {}", "profile store load failed: {}", "profile store save failed: {}".
Status change_profile_password(const std::filesystem::path& path, std::string_view username,
                               std::string_view old_password, std::string_view new_password,
                               const ProfileOptions& options = {});

// The stored phrase in normalised form, checked against the stored phrase
// hash. Never writes. Errors include "invalid password", "recovery phrase
// not available" (kind phrase_not_available: the profile has no phrase),
// "recovery phrase integrity check failed".
ProfileResult<Secret> export_recovery_phrase(const std::filesystem::path& path,
                                           std::string_view username, std::string_view password);

}  // namespace qeln
