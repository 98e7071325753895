#include "profile/phrase.h"

#include <cstdint>

#include <fmt/core.h>

#include "ledger/crypto.h"
#include "ledger/text.h"

namespace qeln {

const std::array<std::string_view, kRecoveryWordListSize> kRecoveryWords = {
    "amber",   "anchor",  "apple",   "arch",    "arrow",    "atom",    "badge",   "balance",
    "bamboo",  "beacon",  "berry",   "blade",   "blossom",  "board",   "bolt",    "breeze",
    "bridge",  "bronze",  "bubble",  "cabin",   "cactus",   "candle",  "canvas",  "captain",
    "carbon",  "castle",  "cedar",   "center",  "charm",    "circle",  "cliff",   "cloud",
    "coast",   "comet",   "copper",  "cotton",  "cradle",   "crane",   "crystal", "current",
    "dawn",    "delta",   "desert",  "dolphin", "drift",    "dune",    "eagle",   "echo",
    "ember",   "engine",  "falcon",  "field",   "flame",    "forest",  "fossil",  "frost",
    "galaxy",  "garden",  "glacier", "globe",   "gold",     "granite", "harbor",  "harmony",
    "hazel",   "helmet",  "horizon", "island",  "jasmine",  "jungle",  "ladder",  "lantern",
    "legend",  "lemon",   "lilac",   "linen",   "lotus",    "lunar",   "magnet",  "maple",
    "marble",  "meadow",  "mercury", "mirror",  "mist",     "mountain", "nectar", "needle",
    "nova",    "oak",     "oasis",   "ocean",   "olive",    "onyx",    "opal",    "orbit",
    "orchid",  "origin",  "palm",    "paper",   "pearl",    "petal",   "photon",  "pioneer",
    "planet",  "plume",   "pollen",  "prairie", "prism",    "pulse",   "quartz",  "raven",
    "reef",    "river",   "rocket",  "rose",    "saffron",  "sail",    "sand",    "scale",
    "shadow",  "signal",  "silver",  "sky",     "snow",     "solar",   "spark",   "spirit",
    "spring",  "star",    "stone",   "sunset",  "summit",   "thunder", "timber",  "topaz",
    "torch",   "tower",   "trail",   "valley",  "velvet",   "violet",  "vision",  "wave",
    "willow",  "window",  "winter",  "wisdom",  "wood",     "zenith",
};

std::array<std::size_t, kRecoveryWordCount> pick_recovery_words() {
  std::array<std::size_t, kRecoveryWordCount> picks{};
  std::size_t filled = 0;
  std::array<std::uint8_t, 32> pool{};
  while (filled < picks.size()) {
    random_bytes(pool);
    for (std::uint8_t b : pool) {
      // Bytes 150..255 would favour the first 106 words: drawn again.
      if (b >= kRecoveryWordListSize) continue;
      picks[filled++] = b;
      if (filled == picks.size()) break;
    }
  }
  secure_wipe(pool.data(), pool.size());
  return picks;
}

std::string generate_recovery_phrase() {
  std::string phrase;
  for (std::size_t index : pick_recovery_words()) {
    if (!phrase.empty()) phrase += ' ';
    phrase += kRecoveryWords[index];
  }
  return phrase;
}

Result<std::string> normalize_recovery_phrase(std::string_view text) {
  const auto words = split_unicode_whitespace(text);
  if (words.size() != kRecoveryWordCount) {
    return std::unexpected(
        fmt::format("recovery phrase must contain {} words", kRecoveryWordCount));
  }
  std::string phrase;
  phrase.reserve(text.size());  // one buffer, so no stray copy of the phrase is left behind
  for (std::string_view word : words) {
    if (!phrase.empty()) phrase += ' ';
    phrase += word;
  }
  for (char& c : phrase) c = ascii_lower(c);
  return phrase;
}

}  // namespace qeln
