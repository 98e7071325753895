/*
 * Tests the migration that rewrites a chain file in the current JSON layout, along with its backup
 * naming and backup writing. The fixture tests put chain text into a scratch directory, run the
 * migration with a fixed clock and a line collector, then compare the reported lines, the backup
 * and the file left in place. Chains with unsigned inputs come from one builder, which puts the
 * spending block just below or just above the height limit for such inputs. The expected backup
 * names depend on the fixture's clock.
 */
#include "node/migrate.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ledger/chain_fixture.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/ledger_json.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

using testing::file_bytes;
using testing::put_file_bytes;
using testing::ScratchDir;

// The static local gives each call the same wallet, so chains built in different tests pay to one
// address.
const testing::TestWallet& miner() {
  static const testing::TestWallet w = testing::test_wallet("migrate miner");
  return w;
}

// `blocks` plain blocks, then one block whose transfer spends the first
// `unsigned_inputs` coinbases without key or signature (accepted only in
// a replay, at heights up to 60).
std::vector<Block> legacy_blocks(std::size_t blocks, std::size_t unsigned_inputs) {
  // The extra block lands one above the plain ones: 14 plain blocks put the transfer at height 15,
  // and 60 put it at 61. `unsigned_inputs` must not exceed `blocks`, because the loop indexes a
  // coinbase at each height from 1 up to it.
  Chain chain = testing::make_chain(blocks, miner());
  Transaction legacy;
  legacy.version = 1;
  std::uint64_t total = 0;
  for (std::size_t h = 1; h <= unsigned_inputs; ++h) {
    const Transaction& coinbase = chain.blocks[h].transactions.front();
    legacy.inputs.push_back(TxInput{compute_txid_hex(coinbase), 0, "", ""});
    total += coinbase.outputs[0].value;
  }
  // The output carries the full sum of the inputs, so the transfer leaves no fee.
  legacy.outputs.push_back(TxOutput{total, "tqeln1legacyreceiver"});
  std::vector<Block> all = chain.blocks;
  all.push_back(testing::make_block(chain, {legacy}, miner().address));
  return all;
}

// `std::tm` counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The text is the chain (work included) as the current writer lays it out.
void expect_current_form(const std::string& text, const Chain& chain) {
  auto parsed = parse_chain_json(text);
  // A failed ASSERT returns from this helper only; it keeps the dereference below from running on
  // a failed parse, while the calling test goes on.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, chain);
  // (UTXO entries may come in any order: compare the layout, not the bytes.)
  EXPECT_EQ(text.rfind("{\n  \"blocks\": [\n    {\n      \"header\": {\n        \"version\": 1,\n", 0), 0u);
  EXPECT_NE(text.find("\n  \"cumulative_work\": "), std::string::npos);
}

// Lines are kept beside the status, so a test can check what was reported before a run failed.
struct MigrationRun {
  Status status;
  std::vector<std::string> lines;
};

class MigrateTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path chain_path = dir / "chain.json";
  // A fixed time makes the backup name predictable and forces repeated runs to collide on the same
  // stamp.
  std::tm clock = at(2024, 3, 5, 7, 8, 9);

  MigrationRun migrate() {
    MigrationRun run;
    run.status = migrate_chain_file(
        chain_path, [&](std::string_view line) { run.lines.emplace_back(line); }, [&] { return clock; });
    return run;
  }
  std::string backup(const std::string& suffix = "") {
    return file_bytes(chain_path.string() + ".backup-20240305-070809" + suffix);
  }
};

TEST(ChainBackupPath, StampsLocalTimeWithTwoDigitFields) {
  EXPECT_EQ(chain_backup_path("data/chain.json", at(2024, 3, 5, 7, 8, 9)), "data/chain.json.backup-20240305-070809");
  // A seconds value of 60, which `std::tm` permits for a leap second, is printed as it stands.
  EXPECT_EQ(chain_backup_path("c", at(1999, 12, 31, 23, 59, 60)), "c.backup-19991231-235960");
}

TEST_F(MigrateTest, ReportsLegacyInputsKeepsABackupAndRewritesInTheCurrentForm) {
  const Chain chain = testing::chain_from_blocks(legacy_blocks(14, 12));
  std::string text;
  serialize_chain_pretty(chain, text);
  // An older writer: no cumulative_work, other indentation.
  const auto work = text.find(",\n  \"cumulative_work\"");
  ASSERT_NE(work, std::string::npos);
  std::string legacy_text = text.substr(0, work) + "\n}";
  // Each indented line gains two spaces. Three characters become five, and the search resumes at
  // `at + 4`, past the newline just handled, so no line is widened twice.
  for (std::size_t at = legacy_text.find("\n  "); at != std::string::npos; at = legacy_text.find("\n  ", at + 4)) {
    legacy_text.replace(at, 3, "\n    ");
  }
  put_file_bytes(chain_path, legacy_text);

  const MigrationRun run = migrate();
  ASSERT_TRUE(run.status) << run.status.error();
  std::vector<std::string> expected{"Legacy public_key eksik input bulundu: count=12 min_height=15 max_height=15\n"};
  // Twelve inputs are counted but only the first ten are listed. They sit at tx_index 1 because
  // the coinbase comes first in the block.
  for (int i = 0; i < 10; ++i) expected.push_back(fmt::format("  - height=15 tx_index=1 input_index={}\n", i));
  expected.push_back("Backup olusturuldu: " + chain_path.string() + ".backup-20240305-070809\n");
  expected.push_back("Migration tamamlandi. Legacy compat cutoff height=60\n");
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(backup(), legacy_text);
  const std::string migrated = file_bytes(chain_path);
  expect_current_form(migrated, chain);

  // A second run in the same second keeps the first backup and adds one.
  const MigrationRun again = migrate();
  ASSERT_TRUE(again.status);
  // Migration leaves the unsigned inputs in the blocks, so a second run reports them again.
  EXPECT_EQ(again.lines.front(), expected.front());
  EXPECT_EQ(backup(), legacy_text);
  EXPECT_EQ(backup("-1"), migrated);
  // Read before the third run, because that run rewrites the file and UTXO entries may change
  // order.
  const std::string twice = file_bytes(chain_path);
  ASSERT_TRUE(migrate().status);
  EXPECT_EQ(backup("-2"), twice);
}

TEST_F(MigrateTest, ChainWithoutLegacyInputsIsStillBackedUpAndRewritten) {
  const Chain chain = testing::make_chain(2, miner());
  std::string text;
  serialize_chain_pretty(chain, text);
  // The extra newlines show that the backup is a byte copy of the file and not a fresh
  // serialization of the parsed chain.
  put_file_bytes(chain_path, text + "\n\n");
  const MigrationRun run = migrate();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.lines.front(), "Legacy public_key eksik input bulunmadi.\n");
  EXPECT_EQ(backup(), text + "\n\n");
  expect_current_form(file_bytes(chain_path), chain);
}

TEST_F(MigrateTest, FailedStepsNameThemselvesAndLeaveTheChainFileAlone) {
  // An unsigned input at height 61 is past the legacy allowance.
  const std::vector<Block> late = legacy_blocks(60, 1);
  ASSERT_FALSE(validate_chain_from_genesis(late));
  // The members after the blocks are left zero or empty; the block list alone already fails
  // validation, as asserted above.
  Chain late_chain{late, 0, {}, 0};
  std::string late_text;
  serialize_chain_pretty(late_chain, late_text);

  Chain wrong_supply = testing::make_chain(1, miner());
  // The blocks stay valid here and only the stored total is off by one, so the refusal has to come
  // from checking the stored state too.
  wrong_supply.circulating_supply += 1;
  std::string wrong_supply_text;
  serialize_chain_pretty(wrong_supply, wrong_supply_text);

  // `backup_made` records how far a run gets: reading and parsing fail before the backup is
  // written, validation fails after it.
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error_prefix;
    bool backup_made;
  } cases[] = {
      {"missing", std::nullopt, "chain dosyasi okunamadi: No such file or directory", false},
      {"not json", std::string("{\"blocks\": ["), "chain json parse edilemedi: ", false},
      {"not utf-8", std::string("\xff\xfe"), "chain dosyasi okunamadi: stream did not contain valid UTF-8", false},
      {"late legacy input", late_text, "chain migrate dogrulamasi basarisiz: ", true},
      {"wrong supply", wrong_supply_text, "chain migrate dogrulamasi basarisiz: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied for each case because all share one time stamp. A backup left by
    // "late legacy input" would otherwise push the next one to the "-1" name.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    if (c.content) put_file_bytes(chain_path, *c.content);
    const MigrationRun run = migrate();
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().rfind(c.error_prefix, 0), 0u) << run.status.error();
    EXPECT_EQ(std::filesystem::exists(chain_path.string() + ".backup-20240305-070809"), c.backup_made);
    if (c.content) {
      EXPECT_EQ(file_bytes(chain_path), *c.content);
    }
    if (c.backup_made) {
      EXPECT_EQ(backup(), *c.content);
    }
  }
}

TEST_F(MigrateTest, LateLegacyInputIsReportedBeforeTheRefusal) {
  Chain late{legacy_blocks(60, 1), 0, {}, 0};
  std::string text;
  serialize_chain_pretty(late, text);
  put_file_bytes(chain_path, text);
  const MigrationRun run = migrate();
  ASSERT_FALSE(run.status);
  // Guards the two index accesses below.
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "Legacy public_key eksik input bulundu: count=1 min_height=61 max_height=61\n");
  EXPECT_EQ(run.lines[1], "  - height=61 tx_index=1 input_index=0\n");
}

TEST(WriteNewBackup, NeverReplacesAFile) {
  ScratchDir dir;
  const std::string wanted = (dir / "b").string();
  // With the plain name and "-1" both taken, the first free name is "-2".
  put_file_bytes(wanted + "-1", "older");
  put_file_bytes(wanted, "oldest");
  auto path = write_new_backup(wanted, "new");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, wanted + "-2");
  EXPECT_EQ(file_bytes(wanted), "oldest");
  EXPECT_EQ(file_bytes(wanted + "-1"), "older");
  EXPECT_EQ(file_bytes(*path), "new");
  // A dangling link under the wanted name is not followed either.
  std::filesystem::create_symlink(dir / "elsewhere", wanted + "-3");
  auto next = write_new_backup(wanted, "newer");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, wanted + "-4");
  // `exists` follows links, so this would turn true if the write had gone through the link and
  // created its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace qeln
