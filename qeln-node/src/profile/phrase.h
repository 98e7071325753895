#pragma once
// Twelve-word recovery phrases: the fixed word list, making a phrase, and the
// normalised form that every phrase hash and phrase key is computed from.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"

namespace qeln {

inline constexpr std::size_t kRecoveryWordCount = 12;
inline constexpr std::size_t kRecoveryWordListSize = 150;

// The list phrases are drawn from, in its fixed order (index i is word i).
extern const std::array<std::string_view, kRecoveryWordListSize> kRecoveryWords;

// Twelve independent uniform indexes into the word list (no modulo bias).
std::array<std::size_t, kRecoveryWordCount> pick_recovery_words();

// A fresh phrase: twelve list words joined by single spaces.
Secret generate_recovery_phrase();

// Splits at Unicode white space, lowers ASCII letters, joins with single
// spaces. Any twelve words pass (the list is not consulted); another count
// fails with "recovery phrase must contain 12 words".
Result<Secret> normalize_recovery_phrase(std::string_view text);

}  // namespace qeln
