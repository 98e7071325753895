/*
 * Turns random bytes into recovery phrases, and typed text into the form that hashes and keys are
 * computed from. Random bytes become indexes, indexes become list words, and the words are joined
 * into a Secret. Typed text is split at white space, counted, joined again and lowered. A
 * generated phrase already has that normalised form, so normalising it changes nothing.
 */
#include "profile/phrase.h"

#include <cstdint>

#include <fmt/core.h>

#include "ledger/crypto.h"
#include "ledger/text.h"

namespace qeln {

// A word's position is the random byte value that selects it. An entry left out would still
// compile and leave an empty word at the end.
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
  // 150 of the 256 byte values are kept, so 32 bytes give about 18.75 indexes on average. One fill
  // usually covers the twelve; otherwise the outer loop fills the pool again.
  Secret pool = Secret::zeros(32);
  while (filled < picks.size()) {
    random_bytes(pool.bytes());
    for (std::uint8_t b : pool.bytes()) {
      // Bytes 150..255 would favour the first 106 words: drawn again.
      if (b >= kRecoveryWordListSize) continue;
      // Here b is below 150 and so is a valid index as it stands. Repeats are kept, because the
      // picks are independent: a phrase may hold the same word twice.
      picks[filled++] = b;
      if (filled == picks.size()) break;
    }
  }
  return picks;
}

Secret generate_recovery_phrase() {
  Secret phrase;
  for (std::size_t index : pick_recovery_words()) {
    if (!phrase.empty()) phrase.append(" ");
    phrase.append(kRecoveryWords[index]);
  }
  return phrase;
}

Result<Secret> normalize_recovery_phrase(std::string_view text) {
  const auto words = split_unicode_whitespace(text);
  if (words.size() != kRecoveryWordCount) {
    return std::unexpected(
        fmt::format("recovery phrase must contain {} words", kRecoveryWordCount));
  }
  Secret phrase;
  for (std::string_view word : words) {
    if (!phrase.empty()) phrase.append(" ");
    phrase.append(word);
  }
  // Lowered in place after joining; the separating spaces are not letters and stay as they are.
  for (std::uint8_t& c : phrase.bytes()) c = static_cast<std::uint8_t>(ascii_lower(static_cast<char>(c)));
  return phrase;
}

}  // namespace qeln
