/*
 * Pins the recovery word list and checks the two ends of a phrase's life: drawing it and reading
 * back what a user typed. Word indexes are drawn first, then a whole phrase is made and passed
 * through normalisation, which must leave it unchanged. A table then fixes what normalisation does
 * to typed text.
 */
#include "profile/phrase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ledger/text.h"

namespace qeln {
namespace {

TEST(RecoveryPhrase, WordListIsTheFixedOne) {
  std::size_t letters = 0;
  std::set<std::string_view> distinct;
  for (std::string_view w : kRecoveryWords) {
    letters += w.size();
    distinct.insert(w);
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8) << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
  EXPECT_EQ(letters, 823u);
  EXPECT_EQ(distinct.size(), 150u);
  EXPECT_EQ(kRecoveryWords[0], "amber");
  EXPECT_EQ(kRecoveryWords[85], "mountain");
  EXPECT_EQ(kRecoveryWords[131], "sunset");
  // "sunset" stands before "summit", so the list is not strictly alphabetical. Sorting it would
  // keep the letter total and the distinct count but move words to other indexes.
  EXPECT_EQ(kRecoveryWords[132], "summit");
  EXPECT_EQ(kRecoveryWords[149], "zenith");
}

TEST(RecoveryPhrase, MadePhrasesAreNormalListWords) {
  std::set<std::size_t> seen;
  for (int round = 0; round < 200; ++round) {
    for (std::size_t i : pick_recovery_words()) {
      ASSERT_LT(i, kRecoveryWordListSize);
      seen.insert(i);
    }
  }
  // 2400 draws over 150 words: every index shows up unless the draw is broken.
  EXPECT_EQ(seen.size(), kRecoveryWordListSize);

  const std::string phrase(generate_recovery_phrase().view());
  const auto words = split_unicode_whitespace(phrase);
  ASSERT_EQ(words.size(), 12u);
  for (auto w : words) {
    EXPECT_NE(std::find(kRecoveryWords.begin(), kRecoveryWords.end(), w), kRecoveryWords.end()) << w;
  }
  // No double space means the words are joined by single spaces, the form normalisation produces.
  EXPECT_EQ(phrase.find("  "), std::string::npos);
  EXPECT_EQ(normalize_recovery_phrase(phrase), Result<std::string>(phrase));
  EXPECT_NE(generate_recovery_phrase(), phrase);
}

// Normalisation counts words but does not look them up: "a" and "xx" pass although list words have
// at least 3 letters. Word order is kept.
TEST(RecoveryPhrase, NormalisationTable) {
  const std::string twelve = "a b c d e f g h i j k l";
  const std::string count_error = "recovery phrase must contain 12 words";
  struct Case {
    std::string typed;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {twelve, twelve},
      {"  a  b\tc\nd\r\ne f g h i j k l \n", twelve},
      {"A B C D E F G H I J K L", twelve},
      {"\xc3\x87 b c d e f g h i j k l", "\xc3\x87 b c d e f g h i j k l"},  // non-ASCII capital kept
      {"a\xc2\xa0" "b c d e f g h i j k l", twelve},                        // NBSP separates
      {"zebra yak xx ww vv uu tt ss rr qq pp oo", "zebra yak xx ww vv uu tt ss rr qq pp oo"},
      {"a b c d e f g h i j k", std::unexpected(count_error)},
      {"a b c d e f g h i j k l m", std::unexpected(count_error)},
      {"", std::unexpected(count_error)},
      {" \t\n ", std::unexpected(count_error)},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_recovery_phrase(c.typed), c.want) << c.typed;
}

}  // namespace
}  // namespace qeln
