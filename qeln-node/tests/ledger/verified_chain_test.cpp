#include "ledger/verified_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "kept_chain_checks.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"

namespace qeln {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::make_chain;
using qeln::testing::put_file_bytes;
using qeln::testing::ScratchDir;
using qeln::testing::test_wallet;

// The verdict of both loaders must be the same, error texts included.
void expect_same_as_load_chain(const VerifiedChains& chains, const std::filesystem::path& path, const char* what) {
  auto expected = load_chain(path);
  auto got = load_verified_chain(chains, path);
  ASSERT_EQ(got.has_value(), expected.has_value()) << what;
  if (expected) {
    EXPECT_EQ(**got, *expected) << what;
  } else {
    EXPECT_EQ(got.error().kind, expected.error().kind) << what;
    EXPECT_EQ(got.error().message, expected.error().message) << what;
  }
}

void age(const std::filesystem::path& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= seconds;
  times[1].tv_sec -= seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Stamps the file `seconds` ahead of the clock: at any load before then it
// reads as written a moment ago, however slow the machine.
void stamp_ahead(const std::filesystem::path& path, int seconds) {
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  const timespec stamp{now.tv_sec + seconds, now.tv_nsec};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(VerifiedChainTest, EveryChangeOfTheFileIsSeen) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("miner");
  const Chain three = make_chain(3, miner);
  const Chain four = make_chain(4, miner);

  expect_same_as_load_chain(chains, path, "missing");
  ASSERT_TRUE(save_chain(three, path));
  expect_same_as_load_chain(chains, path, "first load");
  expect_same_as_load_chain(chains, path, "again, unchanged");
  ASSERT_TRUE(save_chain(four, path));
  expect_same_as_load_chain(chains, path, "replaced at once");

  // Rewritten in place, same size, one byte different: not a valid chain.
  std::string text = file_bytes(path);
  const std::size_t at = text.find("\"nonce\": ") + 9;
  text[at] = text[at] == '9' ? '8' : '9';
  put_file_bytes(path, text);
  expect_same_as_load_chain(chains, path, "same size, other bytes");

  put_file_bytes(path, "\xff\xfe");
  expect_same_as_load_chain(chains, path, "not UTF-8");
  put_file_bytes(path, "{}");
  expect_same_as_load_chain(chains, path, "not a chain");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  expect_same_as_load_chain(chains, path, "a folder");
}

TEST(VerifiedChainTest, ASettledFileIsReusedAndItsReplacementStillSeen) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("miner");
  ASSERT_TRUE(save_chain(make_chain(2, miner), path));
  age(path, 10);
  auto first = load_verified_chain(chains, path);
  ASSERT_TRUE(first);
  auto second = load_verified_chain(chains, path);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());  // the same verified chain, not a new load
  ASSERT_TRUE(save_chain(make_chain(3, miner), path));
  auto third = load_verified_chain(chains, path);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->blocks.size(), 4u);
}

// A chain file that was read and did not load is not read again for every
// request: its error is answered while the file's stamp stays, whatever
// the cause (a text that is no chain, NULs, a chain that fails its checks),
// and any change of the stamp (content, size, time, inode) reads it again.
// Each answer is the one load_chain gives at that moment.
TEST(VerifiedChainTest, ADamagedFileIsReadOnceUntilItChanges) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("damaged miner");
  Chain bad_reward = make_chain(2, miner);
  bad_reward.blocks.back().transactions[0].outputs[0].value += 1;
  struct Damage {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Damage> damages = {
      {"not JSON", [&] { put_file_bytes(path, "{\"blocks\": ["); }},
      {"NULs", [&] { put_file_bytes(path, std::string(4096, '\0')); }},
      {"the same size, other bytes", [&] { put_file_bytes(path, std::string(4096, '\1')); }},
      {"a chain that fails its checks", [&] { ASSERT_TRUE(save_chain(bad_reward, path)); }},
      {"the same bytes, another time", [&] { age(path, 20); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    d.write();
    age(path, 10);
    const std::uint64_t reads = chain_file_reads(chains);
    expect_same_as_load_chain(chains, path, d.what);
    EXPECT_EQ(chain_file_reads(chains), reads + 1) << "read once";
    for (int i = 0; i < 3; ++i) expect_same_as_load_chain(chains, path, d.what);
    EXPECT_EQ(chain_file_reads(chains), reads + 1) << "not read again while unchanged";
  }
  // Mended: the chain again.
  ASSERT_TRUE(save_chain(make_chain(2, miner), path));
  expect_same_as_load_chain(chains, path, "mended");
  ASSERT_TRUE(load_verified_chain(chains, path));
}

// A load that found no memory says nothing of the file: it is not kept as
// the file's verdict, and the next load, with memory again, gives the
// chain. A damaged file beside it is still answered from its kept verdict.
TEST(VerifiedChainTest, ALoadShortOfMemoryIsNotRememberedAsADamagedFile) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto good = dir / "chain.json";
  const auto damaged = dir / "damaged.json";
  const auto miner = test_wallet("memory miner");
  ASSERT_TRUE(save_chain(make_chain(2, miner), good));
  put_file_bytes(damaged, "{\"blocks\": [");
  age(good, 10);
  age(damaged, 10);
  ASSERT_FALSE(load_verified_chain(chains, damaged));

  static std::atomic<bool> short_of_memory = false;
  set_chain_text_hook([] {
    if (short_of_memory) throw std::bad_alloc();
  });
  short_of_memory = true;
  for (int i = 0; i < 2; ++i) {
    const auto failed = load_verified_chain(chains, good);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, IoErrorKind::invalid_data);
    EXPECT_NE(failed.error().message.find("not enough memory"), std::string::npos) << failed.error().message;
  }
  short_of_memory = false;
  const std::uint64_t reads = chain_file_reads(chains);
  const auto loaded = load_verified_chain(chains, good);
  set_chain_text_hook(nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(**loaded, *load_chain(good));
  EXPECT_EQ(chain_file_reads(chains), reads + 1) << "read again once memory was back";

  const std::uint64_t before = chain_file_reads(chains);
  expect_same_as_load_chain(chains, damaged, "damaged");
  EXPECT_EQ(chain_file_reads(chains), before) << "the damaged file's verdict is kept";
}

// How old a file's time stamp must be before its confirmed content is
// trusted without a read follows the stamp's precision: a stamp with a
// fraction is settled after a tenth of a second, a whole-second one (a file
// system that keeps no fraction could stamp a later write the same) only
// after a full second.
TEST(VerifiedChainTest, HowLongAFileTakesToSettleFollowsItsStampsPrecision) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto miner = test_wallet("miner");
  for (const bool whole_second : {false, true}) {
    const auto path = dir / (whole_second ? "whole.json" : "fine.json");
    ASSERT_TRUE(save_chain(make_chain(2, miner), path));
    for (int attempt = 0;; ++attempt) {
      // A stamp 0.3 to 0.6 s old: past the short wait, inside the long one.
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_nsec < 300'000'000 || now.tv_nsec >= 600'000'000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const timespec stamp{now.tv_sec, whole_second ? 0 : 1};
      const timespec times[2] = {stamp, stamp};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      ASSERT_TRUE(load_verified_chain(chains, path));
      const bool answered = cached_verified_chain(chains, path).has_value();
      timespec after{};
      ::clock_gettime(CLOCK_REALTIME, &after);
      // A machine so slow the stamp aged past a second tells nothing: again.
      if (after.tv_sec > now.tv_sec && attempt < 5) continue;
      EXPECT_EQ(answered, !whole_second) << (whole_second ? "whole-second stamp" : "stamp with a fraction");
      break;
    }
  }
}

// A path in use keeps its verdict while short-lived paths come and go (a
// sync into a scratch folder beside the node's own chain); the look-up
// that never reads answers only for the settled file verified.
TEST(VerifiedChainTest, APathInUseStaysVerifiedAndOnlyItsSettledFileIsAnsweredWithoutARead) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto miner = test_wallet("miner");
  // Named to sort first: the path an eviction in name order would drop.
  const auto kept = dir / "a-chain.json";
  ASSERT_TRUE(save_chain(make_chain(2, miner), kept));
  EXPECT_FALSE(cached_verified_chain(chains, kept)) << "never loaded";
  age(kept, 10);
  auto first = load_verified_chain(chains, kept);
  ASSERT_TRUE(first);
  for (int i = 0; i < 6; ++i) {
    const auto other = dir / fmt::format("z-scratch-{}.json", i);
    ASSERT_TRUE(save_chain(make_chain(1, miner), other));
    stamp_ahead(other, 3600);
    ASSERT_TRUE(load_verified_chain(chains, other));
    EXPECT_FALSE(cached_verified_chain(chains, other)) << "written a moment ago: not settled";
    auto again = load_verified_chain(chains, kept);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get()) << "reloaded after " << i;
    const auto cached = cached_verified_chain(chains, kept);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->get(), first->get());
  }
  ASSERT_TRUE(save_chain(make_chain(3, miner), kept));
  EXPECT_FALSE(cached_verified_chain(chains, kept)) << "replaced";
  age(kept, 10);
  EXPECT_FALSE(cached_verified_chain(chains, kept)) << "replaced, not loaded since";
  auto third = load_verified_chain(chains, kept);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->blocks.size(), 4u);
  std::filesystem::remove(kept);
  EXPECT_FALSE(cached_verified_chain(chains, kept)) << "missing";
}

// The loads the HTTP replies make, through every state of the file.
TEST(ChainCache, EveryStateOfTheFileGivesTheLoadChainResult) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("cache miner");
  const Chain short_chain = make_chain(3, miner);
  const Chain long_chain = make_chain(4, miner);
  expect_same_as_load_chain(chains, path, "missing");
  ASSERT_TRUE(save_chain(short_chain, path));
  expect_same_as_load_chain(chains, path, "first");
  expect_same_as_load_chain(chains, path, "unchanged");
  const auto first = load_verified_chain(chains, path);
  EXPECT_EQ(first->get(), load_verified_chain(chains, path)->get());  // the verified copy is shared

  ASSERT_TRUE(save_chain(long_chain, path));
  expect_same_as_load_chain(chains, path, "longer");
  EXPECT_EQ((*load_verified_chain(chains, path))->blocks.size(), 5u);

  // One byte changed in place, same size and name: seen at once.
  std::string text = file_bytes(path);
  const std::size_t at = text.find("\"nonce\": ") + 9;
  text[at] = text[at] == '9' ? '8' : '9';
  put_file_bytes(path, text);
  expect_same_as_load_chain(chains, path, "one byte changed");
  EXPECT_FALSE(load_verified_chain(chains, path));

  ASSERT_TRUE(save_chain(short_chain, path));
  expect_same_as_load_chain(chains, path, "back to the first");
  put_file_bytes(path, "\xff\xfe");
  expect_same_as_load_chain(chains, path, "not utf-8");
  std::filesystem::remove(path);
  expect_same_as_load_chain(chains, path, "removed");
}

// Callers that meet a new or changed file at the same time share one read
// and one verification: they all get the one chain it built.
TEST(ChainCache, ConcurrentLoadsOfAChangedFileBuildOneChain) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("concurrent miner");
  for (const std::size_t blocks : {6u, 7u}) {
    ASSERT_TRUE(save_chain(make_chain(blocks, miner), path));
    std::vector<ChainHandle> got(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] {
        auto loaded = load_verified_chain(chains, path);
        if (loaded) got[i] = *loaded;
      });
    }
    for (std::thread& t : callers) t.join();
    for (const ChainHandle& chain : got) {
      ASSERT_TRUE(chain);
      EXPECT_EQ(chain.get(), got[0].get()) << blocks;
      EXPECT_EQ(chain->blocks.size(), blocks + 1);
    }
  }
}

// While a changed file is verified, the cache no longer holds the chain of
// the old content: only callers still using it keep it.
TEST(ChainCache, OldChainIsLetGoBeforeTheNewOneIsBuilt) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("release miner");
  ASSERT_TRUE(save_chain(make_chain(3, miner), path));
  std::weak_ptr<const Chain> old;
  {
    auto first = load_verified_chain(chains, path);
    ASSERT_TRUE(first);
    old = *first;
  }
  ASSERT_FALSE(old.expired());  // kept by the cache
  ASSERT_TRUE(save_chain(make_chain(4, miner), path));
  bool old_alive_during_replay = true;
  set_replay_runner([&](std::size_t count, const std::function<void(std::size_t)>& job) {
    old_alive_during_replay = !old.expired();
    run_in_order(count, job);
  });
  auto second = load_verified_chain(chains, path);
  set_replay_runner({});
  ASSERT_TRUE(second);
  EXPECT_FALSE(old_alive_during_replay);
}

// What the node's own writes of its chain leave in the cache: the chain it
// wrote, served without a read of the file, equal to what the file loads as.
TEST(ChainFileUpdateTest, TheWrittenChainIsServedWithoutARead) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("update miner");
  const Chain base = make_chain(3, miner);
  ASSERT_TRUE(save_chain(base, path));
  ASSERT_TRUE(load_verified_chain(chains, path));
  for (int round = 0; round < 3; ++round) {
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update) << update.error().message;
    testing::mine_onto(update->chain(), {}, miner);
    ASSERT_TRUE(update->save());
    const Chain written = update->chain();
    update->done();
    const auto cached = cached_verified_chain(chains, path);
    ASSERT_TRUE(cached) << "answered from memory at once, round " << round;
    EXPECT_EQ(**cached, written);
    EXPECT_EQ(**cached, *load_chain(path));
    EXPECT_EQ(load_verified_chain(chains, path)->get(), cached->get());
  }
  // Another process's write is still seen.
  ASSERT_TRUE(save_chain(base, path));
  EXPECT_FALSE(cached_verified_chain(chains, path));
  EXPECT_EQ(**load_verified_chain(chains, path), base);
}

// The file's layout is kept with the chain written: an update's save copies
// what the file holds already, until another process writes the file.
TEST(ChainFileUpdateTest, EachSaveCopiesFromTheFileTheLastOneWrote) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("layout miner");
  ASSERT_TRUE(save_chain(make_chain(30, miner), path));
  const auto append_one = [&] {
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update);
    testing::mine_onto(update->chain(), {}, miner);
    ASSERT_TRUE(update->save());
  };
  for (int round = 0; round < 3; ++round) {
    append_one();
    const ChainSaveCounts counts = last_chain_save_counts(path);
    if (round == 0) {
      EXPECT_EQ(counts.copied, 0u) << "the file read at the start has no layout kept";
    } else {
      EXPECT_GT(counts.copied, 4 * counts.built) << round;
    }
  }
  ASSERT_TRUE(save_chain(*load_chain(path), path));  // another process, the same text
  append_one();
  EXPECT_EQ(last_chain_save_counts(path).copied, 0u);
  EXPECT_EQ(**load_verified_chain(chains, path), *load_chain(path));
}

// A caller that still holds the chain keeps it as it was: the update works
// on a copy then, and in place once nobody holds it.
TEST(ChainFileUpdateTest, ACallersChainNeverChangesUnderIt) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("update holder miner");
  const Chain base = make_chain(2, miner);
  ASSERT_TRUE(save_chain(base, path));
  for (const bool held : {true, false}) {
    auto before = load_verified_chain(chains, path);
    ASSERT_TRUE(before);
    const Chain* old_object = before->get();
    const Chain old_value = **before;
    if (!held) before = ChainHandle();
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update);
    EXPECT_EQ(&update->chain() == old_object, !held) << held;
    testing::mine_onto(update->chain(), {}, miner);
    ASSERT_TRUE(update->save());
    update->done();
    if (held) {
      EXPECT_EQ(**before, old_value);
    }
    EXPECT_EQ(**load_verified_chain(chains, path), *load_chain(path)) << held;
  }
}

TEST(ChainFileUpdateTest, AnUpdateThatEndsWithoutASave) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("update unsaved miner");
  const Chain base = make_chain(2, miner);
  ASSERT_TRUE(save_chain(base, path));
  age(path, 10);
  const ChainHandle first = *load_verified_chain(chains, path);
  const Chain* object = first.get();
  {
    // Left as it was: back in the cache as it was, still without a read.
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update);
    // The updating thread itself reads the file.
    const auto own = load_verified_chain(chains, path);
    ASSERT_TRUE(own);
    EXPECT_NE(own->get(), object);
    EXPECT_EQ(**own, base);
  }
  ASSERT_TRUE(cached_verified_chain(chains, path));
  EXPECT_EQ(cached_verified_chain(chains, path)->get(), object);
  {
    // Changed but not written: forgotten; the file still holds the old chain.
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update);
    testing::mine_onto(update->chain(), {}, miner);
  }
  EXPECT_FALSE(cached_verified_chain(chains, path));
  EXPECT_EQ(**load_verified_chain(chains, path), base);
}

// Callers that load during an update wait for it and then get the chain
// written; none of them reads a half-changed chain.
TEST(ChainFileUpdateTest, LoadsDuringAnUpdateGetTheWrittenChain) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("update concurrent miner");
  ASSERT_TRUE(save_chain(make_chain(2, miner), path));
  ASSERT_TRUE(load_verified_chain(chains, path));
  std::atomic<bool> stop = false;
  std::atomic<int> loads = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto chain = load_verified_chain(chains, path);
        ASSERT_TRUE(chain);
        const Chain& c = **chain;
        // A consistent chain: the tip's height is the last position.
        ASSERT_EQ(c.blocks.back().header.height + 1, c.blocks.size());
        ++loads;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update);
    testing::mine_onto(update->chain(), {}, miner);
    ASSERT_TRUE(update->save());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ((*load_verified_chain(chains, path))->blocks.size(), 8u);
  EXPECT_EQ(**load_verified_chain(chains, path), *load_chain(path));
}

// Readers asking for the index and the header table while updates append
// (in place when nobody holds the chain, on a copy when a reader does) each
// get those of the very chain they hold, whole.
TEST(ChainFileUpdateTest, WhatIsDerivedIsAlwaysThatOfTheChainHeld) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("derived concurrent miner");
  ASSERT_TRUE(save_chain(make_chain(2, miner), path));
  std::atomic<bool> stop = false;
  std::atomic<int> looks = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!stop) {
        auto chain = load_verified_chain(chains, path);
        ASSERT_TRUE(chain);
        const Chain& c = **chain;
        const std::size_t tip = c.blocks.size() - 1;
        if (i % 2 == 0) {
          const IndexedChain index = chain_index_of(chains, *chain);
          ASSERT_EQ(&index->chain(), &c);
          ASSERT_EQ(index->txid({static_cast<std::uint32_t>(tip), 0}), compute_txid(c.blocks[tip].transactions[0]));
        } else {
          const auto table = i == 1 ? header_table_of(chains, *chain) : kept_header_table_of(chains, *chain);
          if (table) {
            ASSERT_EQ(table->size(), c.blocks.size());
            ASSERT_EQ(table->hash_text(tip), block_hash_hex(c.blocks[tip].header));
          }
        }
        ++looks;
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    const StateFileLock lock(path);
    auto update = ChainFileUpdate::begin(chains, path);
    ASSERT_TRUE(update);
    testing::mine_onto(update->chain(), {}, miner);
    ASSERT_EQ(update->header_table().size(), update->current().blocks.size());
    ASSERT_TRUE(update->save());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(looks.load(), 0);
  testing::expect_kept_as_loaded(chains, path, "after the updates");
}

// A file that reads longer than the cap is refused as too large, whether
// it is read to be verified or only to confirm its digest: a file whose
// size says little (here one of /proc, of size 0) cannot make the node read
// without end.
TEST(VerifiedChainTest, AFileReadPastTheCapIsRefused) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const Chain chain = make_chain(2, test_wallet("cap miner"));
  ASSERT_TRUE(save_chain(chain, path));
  const std::uint64_t cap = std::filesystem::file_size(path) + 100;
  std::ifstream smaps("/proc/self/smaps");
  const std::string seen((std::istreambuf_iterator<char>(smaps)), std::istreambuf_iterator<char>());
  ASSERT_GT(seen.size(), 4 * cap) << "the stand-in file must read well past the cap";
  const std::string too_large = fmt::format("file too large (more than {} bytes)", cap);

  // Verified already: the digest is read.
  ASSERT_TRUE(load_verified_chain(chains, path, cap));
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/proc/self/smaps", path);
  for (const char* what : {"digest", "read"}) {
    auto refused = load_verified_chain(chains, path, cap);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data) << what;
    EXPECT_EQ(refused.error().message, too_large) << what;
  }
  // Within the cap it is read, and is no chain.
  auto read = load_verified_chain(chains, path);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("Failed to deserialize chain"), std::string::npos) << read.error().message;
}

// An update that ends with the chain as it began (only looked at, or a
// change refused) leaves the cache as it was: the same chain, and the same
// index and header table, nothing built again. With a caller holding the
// chain and without (the update then works in place).
TEST(ChainFileUpdateTest, AnUpdateThatEndsUnchangedKeepsWhatWasDerived) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("unchanged miner");
  ASSERT_TRUE(save_chain(make_chain(3, miner), path));
  age(path, 10);
  for (const bool held : {false, true}) {
    std::optional<ChainHandle> holder;
    const Chain* object = nullptr;
    {
      const ChainHandle chain = *load_verified_chain(chains, path);
      object = chain.get();
      (void)chain_index_of(chains, chain);
      (void)header_table_of(chains, chain);
      if (held) holder = chain;
    }
    const DerivedBuilds built = derived_builds(chains);
    for (const bool refused_change : {false, true}) {
      const std::string what = fmt::format("held {} refused change {}", held, refused_change);
      {
        const StateFileLock lock(path);
        auto update = ChainFileUpdate::begin(chains, path);
        ASSERT_TRUE(update);
        EXPECT_EQ(&update->current(), object) << "looked at without a copy: " << what;
        if (refused_change) {
          Block bad = testing::make_block(update->current(), {}, miner.address);
          bad.header.timestamp = 1;
          EXPECT_FALSE(append_block(update->chain(), bad));
          EXPECT_EQ(&update->chain() == object, !held) << what;
        }
        EXPECT_TRUE(update->header_table() == HeaderTable(update->current())) << what;
      }
      const auto again = cached_verified_chain(chains, path);
      ASSERT_TRUE(again) << what;
      EXPECT_EQ(again->get(), object) << what;
      (void)chain_index_of(chains, *again);
      (void)header_table_of(chains, *again);
      EXPECT_EQ(derived_builds(chains), built) << "built again: " << what;
      testing::expect_kept_as_loaded(chains, path, what);
    }
  }
}

// A change takes the header table and the address index along, following
// them (only the new blocks hashed, nothing built), whether the chain was
// changed in place, on a copy, replaced by one fork choice made, or had its
// tip replaced by a heavier fork; each is what a fresh load builds. Another
// process's write keeps nothing of the old.
TEST(ChainFileUpdateTest, AChangedChainTakesItsHeaderTableAndIndexAlong) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  const auto miner = test_wallet("table update miner");
  const auto rival = test_wallet("table update rival");
  Chain start = make_chain(3, miner);
  testing::mine_onto(start, {testing::make_transfer(start, miner, rival.address, 70'000, 20'000)}, miner);
  ASSERT_TRUE(save_chain(start, path));
  for (const std::string_view how : {"in place", "on a copy", "replaced", "tip replaced", "a transfer"}) {
    std::optional<ChainHandle> holder;
    {
      const ChainHandle kept = *load_verified_chain(chains, path);
      (void)header_table_of(chains, kept);
      (void)chain_index_of(chains, kept);
    }
    if (how == "on a copy") holder = *load_verified_chain(chains, path);
    const DerivedBuilds built = derived_builds(chains);
    {
      const StateFileLock lock(path);
      auto update = ChainFileUpdate::begin(chains, path);
      ASSERT_TRUE(update);
      if (how == "replaced") {
        Chain longer = update->current();
        testing::mine_onto(longer, {}, miner);
        update->replace(std::move(longer));
      } else if (how == "tip replaced") {
        const Chain& now = update->current();
        Chain fork = testing::chain_prefix(now, now.blocks.size() - 1);
        testing::mine_onto(fork, {testing::make_transfer(fork, miner, rival.address, 50'000, 20'000)}, rival);
        testing::mine_onto(fork, {}, rival);
        update->replace(std::move(fork));
      } else if (how == "a transfer") {
        const Transaction transfer = testing::make_transfer(update->current(), miner, rival.address, 60'000, 20'000);
        testing::mine_onto(update->chain(), {transfer}, miner);
      } else {
        testing::mine_onto(update->chain(), {}, miner);
      }
      ASSERT_TRUE(update->save());
    }
    const auto now = cached_verified_chain(chains, path);
    ASSERT_TRUE(now) << how;
    (void)header_table_of(chains, *now);
    (void)chain_index_of(chains, *now);
    EXPECT_EQ(derived_builds(chains).header_tables, built.header_tables) << how;
    EXPECT_EQ(derived_builds(chains).indexes, built.indexes) << how;
    EXPECT_EQ(derived_builds(chains).carried_indexes, built.carried_indexes + 1) << how;
    testing::expect_kept_as_loaded(chains, path, std::string(how));
  }
  const DerivedBuilds built = derived_builds(chains);
  ASSERT_TRUE(save_chain(make_chain(2, test_wallet("other process")), path));
  const auto other = load_verified_chain(chains, path);
  ASSERT_TRUE(other);
  (void)header_table_of(chains, *other);
  (void)chain_index_of(chains, *other);
  EXPECT_EQ(derived_builds(chains).header_tables, built.header_tables + 1);
  EXPECT_EQ(derived_builds(chains).indexes, built.indexes + 1);
  testing::expect_kept_as_loaded(chains, path, "another process's write");
}

TEST(VerifiedChainTest, LocalHeightFallsBackWhenTheFileDoesNotLoad) {
  const VerifiedChains chains;  // this test\'s own verdicts
  ScratchDir dir;
  const auto path = dir / "chain.json";
  EXPECT_EQ(load_local_height(chains, path, 7), 7u);
  put_file_bytes(path, "{");
  EXPECT_EQ(load_local_height(chains, path, 7), 7u);
  ASSERT_TRUE(save_chain(make_chain(2, test_wallet("miner")), path));
  EXPECT_EQ(load_local_height(chains, path, 7), 2u);
}

}  // namespace
}  // namespace qeln
