/*
 * Checks the chain file from both ends: what a save writes, byte for byte, and what a load accepts
 * after replaying the blocks against the totals and UTXO entries stored beside them. It also
 * covers the start of a node, where the file is created only if nothing stands at its path. The
 * later tests follow the kept save, which copies unchanged text from the file before it and builds
 * only the rest. For that the fixture hands the layout of one save to the next, so the order of
 * saves within a test matters.
 */
#include "ledger/chain_file.h"
#include "ledger/chain_undo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"
#include "ledger/sha256.h"

namespace qeln {
namespace {

using testing::file_bytes;
using testing::put_file_bytes;

const testing::TestWallet& miner() {
  // Static, so that all tests share one wallet and the chains built at different places pay the
  // same address.
  static const testing::TestWallet w = testing::test_wallet("chain-file miner");
  return w;
}

// Genesis, three blocks and a signed transfer: enough for every field.
const Chain& sample_chain() {
  // Mined once, at the first use, and shared read-only; a test that wants a broken chain copies it
  // and changes the copy.
  static const Chain chain = [] {
    Chain c = testing::make_chain(3, miner());
    const auto bob = testing::test_wallet("chain-file bob");
    testing::mine_onto(c, {testing::make_transfer(c, miner(), bob.address, 5'000'000, 20'000)}, miner());
    return c;
  }();
  return chain;
}

// The text of the whole-chain writer, which serves as the reference for what any save must leave
// in the file.
std::string chain_text(const Chain& chain) {
  std::string text;
  serialize_chain_pretty(chain, text);
  return text;
}

// Each test gets a fixture of its own, hence an empty folder and no layout: its first kept save
// has nothing to copy from.
class ChainFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "chain.json"; }
  // Loads a file holding `text` and checks that the reader left it alone.
  IoResult<Chain> load_text(const std::string& text) {
    put_file_bytes(path(), text);
    auto loaded = load_chain(path());
    EXPECT_EQ(file_bytes(path()), text);
    return loaded;
  }
  // save_chain_kept as the chain file's owner makes it: each save given the
  // layout the one before wrote.
  IoResult<WrittenChainFile> save_kept(const Chain& chain) {
    // The layout is given away with the call, and only a save that succeeded puts a new one back.
    // A layout thus stands for text that was really written.
    auto written = save_chain_kept(chain, path(), std::move(layout_));
    if (written) layout_ = written->text;
    return written;
  }
  void expect_invalid(const IoResult<Chain>& loaded, const std::string& message, const char* what) {
    // A failed ASSERT leaves only this helper, not the test that called it; here it keeps the
    // lines below from reading an error that is not there.
    ASSERT_FALSE(loaded) << what;
    EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data) << what;
    EXPECT_EQ(loaded.error().message, message) << what;
  }

  testing::ScratchDir dir_;
  std::shared_ptr<ChainFileText> layout_;
};

TEST_F(ChainFile, SaveThenLoadGivesTheSameChain) {
  ASSERT_TRUE(save_chain(sample_chain(), path()));
  // Comparing bytes as well as chains pins the format itself; a writer and reader that were wrong
  // in the same way would pass the second comparison alone.
  EXPECT_EQ(file_bytes(path()), chain_text(sample_chain()));
  auto loaded = load_chain(path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, sample_chain());
}

TEST_F(ChainFile, MissingFileIsNotFound) {
  auto loaded = load_chain(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, IoErrorKind::not_found);
  // Loading must not create the file; that is left to ensure_chain_file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ChainFile, ZeroOrMissingWorkTakesTheReplayedValue) {
  Chain zero = sample_chain();
  zero.cumulative_work = 0;
  const std::string with_zero = chain_text(zero);
  const std::string suffix = ",\n  \"cumulative_work\": 0\n}";
  // The work is the last member of the text, so cutting this suffix removes exactly that member.
  // Were it not at the end, the cut below would spoil the JSON, so the test stops here.
  ASSERT_TRUE(with_zero.ends_with(suffix));
  const std::string without = with_zero.substr(0, with_zero.size() - suffix.size()) + "\n}";

  // Both texts must load as the sample chain with its real work, although neither of them states
  // it.
  for (const std::string& text : {with_zero, without}) {
    auto loaded = load_text(text);  // the file keeps its 0 / its missing member
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, sample_chain());
  }
}

TEST_F(ChainFile, DisagreementWithTheReplayIsRefused) {
  const Chain& good = sample_chain();
  const std::string prefix = "chain.json doğrulaması başarısız: ";
  // The first entry in the order of the map; the case that changes its value expects this key in
  // the message.
  const std::string some_key = good.utxos.entries.begin()->first;
  struct Case {
    const char* name;
    std::function<void(Chain&)> change;
    std::string message;
  };
  // Each case spoils one part of a good chain and names the message expected for it. The largest
  // 128-bit work is there to show that the number is read and printed without loss.
  const std::vector<Case> cases = {
      {"no blocks", [](Chain& c) { c.blocks.clear(); }, prefix + "Zincir boş olamaz"},
      {"work off by one", [](Chain& c) { c.cumulative_work += 1; },
       prefix + fmt::format("Cumulative work uyuşmuyor: hesaplanan={} zincirde={}", u128_to_string(good.cumulative_work),
                            u128_to_string(good.cumulative_work + 1))},
      {"huge work", [](Chain& c) { c.cumulative_work = U128_MAX; },
       prefix + fmt::format("Cumulative work uyuşmuyor: hesaplanan={} zincirde={}", u128_to_string(good.cumulative_work),
                            "340282366920938463463374607431768211455")},
      {"supply and UTXO set both wrong: supply first",
       [](Chain& c) {
         // Two faults at once: the message names the supply alone, which fixes the supply as the
         // one compared first.
         c.circulating_supply -= 1;
         c.utxos.entries.clear();
       },
       prefix + fmt::format("Supply uyuşmuyor: hesaplanan={} zincirde={}", good.circulating_supply,
                            good.circulating_supply - 1)},
      {"one extra entry", [](Chain& c) { c.utxos.entries["ab:0"] = Utxo{OutPoint{"ab", 0}, {1, "x"}, 1, false}; },
       prefix + fmt::format("UTXO sayısı uyuşmuyor: hesaplanan={}, zincirde={}", good.utxos.entries.size(),
                            good.utxos.entries.size() + 1)},
      {"entry detail", [&](Chain& c) { c.utxos.entries[some_key].output.value += 1; },
       prefix + "UTXO detay uyuşmazlığı: " + some_key},
      {"tampered block", [](Chain& c) { c.blocks[2].header.nonce += 1; }, ""},
  };
  for (const Case& c : cases) {
    Chain changed = good;
    c.change(changed);
    auto loaded = load_text(chain_text(changed));
    // An empty message stands for a case where only the prefix is fixed; the rest depends on which
    // rule of the replay the changed nonce breaks first.
    if (c.message.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().message.starts_with(prefix)) << loaded.error().message;
      continue;
    }
    expect_invalid(loaded, c.message, c.name);
  }
}

TEST_F(ChainFile, TextsThatAreNoChainGiveTheReaderMessage) {
  const std::string good = chain_text(sample_chain());
  const std::string deser = "Failed to deserialize chain: ";
  struct Case {
    const char* name;
    std::string text;
    std::string message_start;  // the message begins with this
  };
  std::string duplicated = good;
  // Position 1 is just after the opening brace, so this member comes before the real one and the
  // reader meets the second as a duplicate.
  duplicated.insert(1, "\"circulating_supply\": 1,");
  std::string huge = good;
  const std::string supply_member = fmt::format("\"circulating_supply\": {}", sample_chain().circulating_supply);
  // Thirty digits do not fit in 64 bits. The reader then takes the number as floating point, and
  // the message speaks of that type.
  huge.replace(huge.find(supply_member), supply_member.size(), "\"circulating_supply\": 123456789012345678901234567890");
  std::string negative_vout = good;
  const auto vout_at = negative_vout.find("\"prev_vout\": 4294967295");
  // 23 is the length of the text searched for: 13 characters up to the number and its 10 digits.
  // Were the text not found, replace would throw instead of leaving the case without its fault.
  negative_vout.replace(vout_at, 23, "\"prev_vout\": -1");
  // The cases run from no text at all to a good chain with one flaw. In the last one 0xC3 opens a
  // two-byte character that 0x28 cannot continue; that is refused before any JSON is read, so its
  // message lacks the prefix of the others.
  const std::vector<Case> cases = {
      {"empty", "", deser + "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, deser + "expected value at line 1 column 1"},
      {"truncated", good.substr(0, good.size() / 2), deser + "EOF while parsing"},
      {"null", "null", deser + "invalid type: null, expected struct Chain at line 1 column 4"},
      {"a number", "7", deser + "invalid type: integer `7`, expected struct Chain"},
      {"empty array", "[]", deser + "invalid length 0, expected struct Chain with 4 elements"},
      {"blocks not a list", "{\"blocks\": {}}", deser + "invalid type: map, expected a sequence"},
      {"no blocks member", "{\"circulating_supply\": 1}", deser + "missing field `blocks`"},
      {"duplicate member", duplicated, deser + "duplicate field `circulating_supply`"},
      {"number beyond 64 bits", huge, deser + "invalid type: floating point"},
      {"negative index", negative_vout, deser + "invalid value: integer `-1`, expected u32"},
      {"trailing text", good + "x", deser + "trailing characters"},
      {"not UTF-8", good.substr(0, 10) + "\xC3\x28" + good.substr(10), "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto loaded = load_text(c.text);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data) << c.name;
    // Only the beginning is compared, since most messages go on with a line and column that depend
    // on the text of the sample chain.
    EXPECT_TRUE(loaded.error().message.starts_with(c.message_start)) << c.name << ": " << loaded.error().message;
  }
}

TEST_F(ChainFile, EntryOrderDoesNotMatter) {
  // The same chain with its entries written in reverse order.
  const Chain& chain = sample_chain();
  std::vector<std::string> keys;
  for (const auto& [key, u] : chain.utxos.entries) keys.push_back(key);
  // With a single entry the reversed text would be in the usual order and the test would show
  // nothing.
  ASSERT_GE(keys.size(), 2u);
  std::string reversed = "{\n  \"blocks\": ";
  {
    // The blocks go through the usual writer; only the entries are put together by hand, since the
    // writer gives them in the order of the chain.
    std::string blocks;
    json::Writer w(blocks, json::Style::pretty);
    json::write(w, chain.blocks);
    reversed += blocks;
  }
  reversed += fmt::format(",\n  \"circulating_supply\": {},\n  \"utxos\": {{\"entries\": {{", chain.circulating_supply);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    // The comma goes before each entry but the first, as JSON allows none after the last.
    if (it != keys.rbegin()) reversed += ",";
    reversed += json::to_json(*it) + ":" + json::to_json(chain.utxos.entries.at(*it));
  }
  reversed += "}},\n  \"cumulative_work\": " + u128_to_string(chain.cumulative_work) + "\n}";
  auto loaded = load_text(reversed);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, chain);
  // Read in the replay's order, which the chain's undo keeps through forks.
  EXPECT_EQ(chain_text(*loaded), chain_text(chain));
  EXPECT_TRUE(undo_matches(*loaded));
}

TEST_F(ChainFile, EnsureCreatesOnlyWhenNothingIsThere) {
  namespace fs = std::filesystem;
  // What a created file must hold, byte for byte: the chain of the genesis block alone.
  const std::string genesis_text = chain_text(chain_from_genesis(build_genesis_block()));
  const std::string sample_text = chain_text(sample_chain());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    ChainFileStart want;
  };
  // Whatever already stands at the path counts as present, even a broken file or a folder. The
  // exception is a link with no target: it is reported by itself, because its chain may be on a
  // drive that is not mounted.
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, ChainFileStart::created},
      {"a chain file", [&](const fs::path& p) { put_file_bytes(p, sample_text); }, ChainFileStart::present},
      {"a file that is no chain", [](const fs::path& p) { put_file_bytes(p, "{"); }, ChainFileStart::present},
      {"a link to a chain file",
       [&](const fs::path& p) {
         put_file_bytes(p.string() + ".target", sample_text);
         // The target is a bare file name, which the system resolves from the folder of the link,
         // so the link works wherever the scratch folder lies.
         fs::create_symlink(p.filename().string() + ".target", p);
       },
       ChainFileStart::present},
      {"a link whose target is not there",
       [](const fs::path& p) { fs::create_symlink("/nonexistent/drive/chain.json", p); },
       ChainFileStart::dangling_link},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, ChainFileStart::present},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that no case finds what an earlier one left behind.
    const fs::path path = dir_ / ("case-" + std::to_string(n++)) / "chain.json";
    fs::create_directories(path.parent_path());
    c.prepare(path);
    // symlink_status looks at the link itself, while is_regular_file below follows it. The linked
    // chain file is therefore seen as a link here and still has its bytes compared.
    const bool was_link = fs::is_symlink(fs::symlink_status(path));
    const std::string before = fs::is_regular_file(path) ? file_bytes(path) : "";
    // True for the empty path alone: a dangling link must not count as missing, or a fresh chain
    // could take the place of the one it points to.
    EXPECT_EQ(chain_file_missing(path), c.want == ChainFileStart::created);

    const auto got = ensure_chain_file(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
    // A link must stay a link; a file saved over it would cut the node off from the place it
    // points to.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), was_link);
    if (c.want == ChainFileStart::created) {
      EXPECT_EQ(file_bytes(path), genesis_text);
      auto loaded = load_chain(path);
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->blocks.size(), 1u);
      // Once there, it stays as it is.
      EXPECT_EQ(ensure_chain_file(path), ChainFileStart::present);
    } else if (fs::is_regular_file(path)) {
      EXPECT_EQ(file_bytes(path), before);
    }
  }
}

TEST_F(ChainFile, EnsureFailsWithTheSaveErrorWhenTheFolderIsMissing) {
  const auto path = dir_ / "no-such-folder" / "chain.json";
  const auto got = ensure_chain_file(path);
  ASSERT_FALSE(got);
  // The missing parent folder is not created; the error of the failed save comes back as it is.
  EXPECT_EQ(got.error().kind, IoErrorKind::not_found);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ChainFile, EnsureFromSeveralThreadsCreatesOnce) {
  // Sized before the threads start and not grown later, so the reference each thread holds stays
  // valid. Each writes its own element, which needs no lock.
  std::vector<IoResult<ChainFileStart>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&result, this] { result = ensure_chain_file(path()); });
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    // The comparison adds 1 for the thread that created the file; the other three must report it
    // as present.
    created += *result == ChainFileStart::created;
    EXPECT_NE(*result, ChainFileStart::dangling_link);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(file_bytes(path()), chain_text(chain_from_genesis(build_genesis_block())));
}

// A chain's next block paying bob from the miner's coins (a transfer, so
// new and spent UTXO entries), or empty.
Chain extended(Chain chain, std::size_t blocks, bool transfer) {
  static const auto bob = testing::test_wallet("chain-file bob");
  for (std::size_t i = 0; i < blocks; ++i) {
    std::vector<Transaction> txs;
    // The chain is taken by value, so the caller's stays as it was. Adding i gives each block a
    // transfer of a different amount.
    if (transfer) txs.push_back(testing::make_transfer(chain, miner(), bob.address, 3'000'000 + i, 20'000));
    testing::mine_onto(chain, std::move(txs), miner());
  }
  return chain;
}

TEST_F(ChainFile, KeptSavesWriteWhatTheWholeWriterWrites) {
  const Chain base = testing::make_chain(40, miner());
  const Chain longer = extended(base, 1, true);
  const Chain longest = extended(longer, 2, true);
  // Shares its lower blocks with longest and differs above them, so the save must drop text
  // already in the file and still copy what lies below the cut.
  const Chain fork = extended(testing::chain_prefix(longest, 40), 2, true);  // cuts into what was written
  const Chain other = testing::make_chain(3, testing::test_wallet("chain-file other miner"));
  enum class Built { all, most, little };  // little: the new blocks and UTXO entries only
  struct Case {
    const char* what;
    Chain chain;
    Built built;
  };
  // The order is part of the test: how much can be copied depends on the chain saved just before.
  // The empty chain leaves nothing to share, so the long chain after it is built in full.
  const std::vector<Case> cases = {
      {"first save", base, Built::all},
      {"one block more", longer, Built::little},
      {"two blocks more", longest, Built::little},
      {"a fork below the tip", fork, Built::little},
      {"the same chain again", fork, Built::little},
      {"a chain sharing the genesis only", other, Built::most},
      {"no blocks at all", Chain{}, Built::all},
      {"back to a long chain", longest, Built::all},
  };
  for (const Case& c : cases) {
    const auto written = save_kept(c.chain);
    ASSERT_TRUE(written) << c.what << ": " << written.error().message;
    const std::string text = file_bytes(path());
    EXPECT_EQ(text, chain_text(c.chain)) << c.what;
    EXPECT_EQ(written->digest, sha256(text)) << c.what;
    ASSERT_TRUE(written->stamp) << c.what;
    EXPECT_EQ(written->stamp, file_stamp(path())) << c.what;
    const ChainSaveCounts counts = last_chain_save_counts(path());
    // Each byte of the file was either built or copied, so the two counts must add up to its size.
    EXPECT_EQ(counts.built + counts.copied, text.size()) << c.what;
    // The limits are loose on purpose: less than a fifth of the text for a save that adds a few
    // blocks, more than half for one that shares only the genesis.
    switch (c.built) {
      case Built::all: EXPECT_EQ(counts.built, text.size()) << c.what; break;
      case Built::most: EXPECT_GT(counts.built, text.size() / 2) << c.what; break;
      case Built::little: EXPECT_LT(counts.built, text.size() / 5) << c.what; break;
    }
    auto loaded = load_chain(path());
    // A chain without blocks can be saved but not loaded, so a failed load is accepted for that
    // case alone.
    ASSERT_TRUE(loaded || c.chain.blocks.empty()) << c.what << ": " << loaded.error().message;
  }
}

// With the runner on threads, as a node sets it, a kept save writes the file
// while it reads the rest of the digest from the file it replaces.
TEST_F(ChainFile, KeptSavesOnThreadsWriteAndDigestTheSameText) {
  const Chain base = testing::make_chain(40, miner());
  const Chain longer = extended(base, 2, true);
  const Chain fork = extended(testing::chain_prefix(longer, 39), 2, true);
  // The runner is a setting of the whole process. The destructor takes it away again even when an
  // ASSERT leaves the test early, so that later tests do not run with it.
  struct ThreadRunner {
    ThreadRunner() { set_replay_runner(testing::run_on_four_threads); }
    ~ThreadRunner() { set_replay_runner({}); }
  } runner;
  // The last save goes back from the fork to the longer chain, so the text above the cut changes
  // twice.
  const std::vector<std::pair<const char*, const Chain*>> saves = {
      {"first save", &base}, {"two blocks more", &longer}, {"a fork below the tip", &fork}, {"back", &longer}};
  for (const auto& [what, chain] : saves) {
    const auto written = save_kept(*chain);
    ASSERT_TRUE(written) << what << ": " << written.error().message;
    const std::string text = file_bytes(path());
    EXPECT_EQ(text, chain_text(*chain)) << what;
    EXPECT_EQ(written->digest, sha256(text)) << what;
    EXPECT_EQ(written->stamp, file_stamp(path())) << what;
  }
  // The counts are those of the last save. They show that it really copied; equal text alone would
  // also come from building everything.
  EXPECT_LT(last_chain_save_counts(path()).built, file_bytes(path()).size() / 5);
}

// A node serves (and next extends) the chain as a read of its file gives it:
// the unchanged text must then come over in a few long runs, not entry by
// entry, or every block costs a walk of the whole UTXO text.
TEST_F(ChainFile, AChainReadBackFromItsFileCopiesItsTextInLongRuns) {
  Chain chain = testing::make_chain(60, miner());
  ASSERT_TRUE(save_kept(chain));
  for (int round = 0; round < 3; ++round) {
    auto read = load_chain(path());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(read->utxos == chain.utxos);
    // The chain that was read is moved from here and not used again. The layout still comes from
    // the save before it, so this pairs a chain read from disk with a layout kept in memory.
    const Chain next = extended(std::move(*read), 2, true);
    ASSERT_TRUE(save_kept(next));
    const std::string text = file_bytes(path());
    EXPECT_EQ(text, chain_text(next)) << round;
    const ChainSaveCounts counts = last_chain_save_counts(path());
    // The blocks before the new ones, then the entries between the two
    // spent by the new blocks.
    EXPECT_LE(counts.copied_ranges, 1u + 2 * 2) << round << ": " << counts.copied_ranges << " ranges";
    EXPECT_GT(counts.copied, text.size() / 2) << round;
    // The next round compares what it reads with this chain, so a fault in one save cannot hide
    // behind the following one.
    chain = next;
  }
}

TEST_F(ChainFile, AKeptSaveAfterAnotherWriterBuildsTheWholeText) {
  const Chain base = testing::make_chain(20, miner());
  const Chain next = extended(base, 1, true);
  // Four ways in which the file can change behind the kept layout. Two leave the very same text
  // and one touches only the times, so what decides is whether the file is still the one the last
  // kept save wrote, not whether its text is equal.
  const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"replaced by another chain", [&] { ASSERT_TRUE(save_chain(sample_chain(), path())); }},
      {"replaced by the same text", [&] { ASSERT_TRUE(save_chain(base, path())); }},
      {"its time stamp changed", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), nullptr, 0), 0); }},
      {"written in place", [&] { put_file_bytes(path(), chain_text(base)); }},
  };
  for (const auto& [what, write] : writers) {
    // Starts each case from a file and a layout that belong together, whatever the case before
    // left.
    ASSERT_TRUE(save_kept(base)) << what;
    write();
    const auto written = save_kept(next);
    ASSERT_TRUE(written) << what;
    const std::string text = file_bytes(path());
    EXPECT_EQ(text, chain_text(next)) << what;
    EXPECT_EQ(written->digest, sha256(text)) << what;
    // Nothing may be copied: the positions in the layout describe a file that is no longer known
    // to be there.
    EXPECT_EQ(last_chain_save_counts(path()).built, text.size()) << what;
  }
}

}  // namespace
}  // namespace qeln
