#include "p2p/orphan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../ledger/chain_fixture.h"
#include "ledger/files.h"
#include "ledger/json.h"
#include "orphan_fixture.h"
#include "p2p/orphans.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::put_file_bytes;

TEST_F(OrphanFileTest, WrittenFormAndRoundTrip) {
  ASSERT_TRUE(save_orphan_store(new_orphan_store(), path_));
  EXPECT_EQ(file_bytes(path_), "{\n  \"by_hash\": {},\n  \"by_prev_hash\": {},\n  \"by_height\": {}\n}");

  OrphanBlockStore one;
  const Block b = synthetic(12, "ab");
  insert_orphan_block(one, b, 77);
  ASSERT_TRUE(save_orphan_store(one, path_));
  const std::string h = hash_of(b);
  std::string escaped;
  json::append_string(escaped, compact(b));
  EXPECT_EQ(file_bytes(path_), "{\n  \"by_hash\": {\n    \"" + h + "\": {\n      \"block_json\": " + escaped +
                                   ",\n      \"height\": 12,\n      \"prev_hash\": \"ab\",\n      \"inserted_at\": 77\n"
                                   "    }\n  },\n  \"by_prev_hash\": {\n    \"ab\": [\n      \"" + h + "\"\n    ]\n  },\n"
                                   "  \"by_height\": {\n    \"12\": [\n      \"" + h + "\"\n    ]\n  }\n}");
  EXPECT_EQ(load_orphan_store(path_), one);

  put_file_bytes(path_, "{}");
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());
  // The stored indexes are never trusted.
  put_file_bytes(path_, R"({"by_height":{"1":["nope"]},"x":1,"by_hash":{")" + h + R"(":{"inserted_at":5,"block_json":)" +
                            escaped + R"(,"height":12,"prev_hash":"ab","extra":[]}},"by_prev_hash":{}})");
  auto loaded = load_orphan_store(path_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->by_height, (std::unordered_map<std::uint64_t, HashSet>{{12, HashSet{h}}}));
}

TEST_F(OrphanFileTest, LegacyFormAndFailures) {
  const Block a = synthetic(3, "x");
  const Block b = synthetic(4, hash_of(a));
  std::string legacy = R"({"blocks":{"whatever":)";
  json::append_string(legacy, compact(a));
  legacy += R"(,"name2":)";
  json::append_string(legacy, compact(b));
  legacy += R"(},"by_hash":{}})";  // both members: legacy wins
  put_file_bytes(path_, legacy);
  const std::uint64_t before = unix_now();
  auto converted = load_orphan_store(path_);
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->by_hash.size(), 2u);
  EXPECT_GE(converted->by_hash.at(hash_of(b)).inserted_at, before);
  EXPECT_EQ(converted->by_prev_hash.at(hash_of(a)), HashSet{hash_of(b)});

  struct Case {
    std::string text;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {R"({"blocks":{"a":"{\"header\":1}"}})", "legacy orphan block parse failed: invalid type: integer `1`"},
      {R"({"by_hash":{"h":{"block_json":"","height":1,"prev_hash":"p"}}})",
       "orphan block store parse failed: missing field `blocks`"},
      {R"({"by_hash":{},"by_hash":{}})", "orphan block store parse failed: missing field `blocks`"},
      {"not json", "orphan block store parse failed: expected ident"},
  };
  for (const auto& c : cases) {
    put_file_bytes(path_, c.text);
    auto loaded = load_orphan_store(path_);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(loaded.error().message.rfind(c.error, 0), 0u) << loaded.error().message;
  }
}

// A store filled to its byte cap by a few large orphans: a small orphan
// pushed costs that orphan. The file (another writer's) is read once, at
// the first push; later pushes read nothing and build only the new entry's
// text and the small index entries, copying the rest. The file is always
// what the whole writer writes for the same store.
TEST_F(OrphanFileTest, ASmallOrphanIntoAFullStoreCostsThatOrphan) {
  std::uint64_t written_by_another = 0;
  OrphanBlockStore expected;
  ASSERT_NO_FATAL_FAILURE(save_full_store(written_by_another, expected));
  for (std::uint64_t push = 0; push < 2; ++push) {
    const Block small = sized_orphan(20 + push, 300, 1000 + push);
    ASSERT_EQ(park_orphan_block(path_, small, 0), true);
    const OrphanStoreCounts counts = last_orphan_store_counts(path_);
    const std::string text = file_bytes(path_);
    const std::uint64_t inserted_at = inserted_at_in(text, hash_of(small));
    ASSERT_NE(inserted_at, 0u);
    ASSERT_TRUE(insert_orphan_block(expected, small, inserted_at, 0));
    EXPECT_TRUE(text == orphan_store_json(expected)) << push;  // tens of megabytes: no diff printed
    EXPECT_TRUE(counts.written);
    EXPECT_EQ(counts.built + counts.copied, text.size()) << push;
    if (push == 0) {
      EXPECT_EQ(counts.read, written_by_another);
    } else {
      EXPECT_EQ(counts.read, 0u);
      EXPECT_LT(counts.built, 4096u);
      EXPECT_GT(counts.copied, kLargeCount * kLarge);
    }
  }
  // The import finds nothing to connect and nothing to prune: the store is
  // neither read nor written again.
  Chain chain = qeln::testing::make_chain(0, qeln::testing::test_wallet("orphan-miner"));
  const auto before = std::filesystem::last_write_time(path_);
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);
  EXPECT_EQ(last_orphan_store_counts(path_).read, 0u);
  EXPECT_FALSE(last_orphan_store_counts(path_).written);
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
}


// A write copies the entries of the file it laid out, while that file is the
// one at the path and the entry is as the file has it; a record stored again
// is built anew, and another writer's file in its place gives the layout up.
TEST_F(OrphanFileTest, AWriteCopiesOnlyFromTheFileItLaidOut) {
  OrphanBlockStore store;
  const Block first = sized_orphan(5, 1000, 1);
  ASSERT_TRUE(insert_orphan_block(store, first, 10));
  StoreText file;
  OrphanStoreCounts counts;
  auto laid = write_orphan_file(path_, store, file, {}, counts);
  ASSERT_TRUE(laid) << laid.error().message;
  EXPECT_TRUE(laid->laid_out);
  EXPECT_EQ(laid->stamp, file_stamp(path_));
  EXPECT_EQ(counts.copied, 0u);

  struct Case {
    const char* what;
    HashSet inserted;
    bool first_copied;
  };
  const Block second = sized_orphan(6, 100, 2);  // far smaller: what is copied tells which
  ASSERT_TRUE(insert_orphan_block(store, second, 11));
  for (const Case& c : {Case{"the new record only", {}, true}, Case{"the first stored again", {hash_of(first)}, false}}) {
    StoreText layout = *laid;
    counts = {};
    auto written = write_orphan_file(path_, store, layout, c.inserted, counts);
    ASSERT_TRUE(written) << c.what;
    const std::string text = file_bytes(path_);
    EXPECT_EQ(text, orphan_store_json(store)) << c.what;
    EXPECT_EQ(counts.built + counts.copied, text.size()) << c.what;
    EXPECT_EQ(counts.copied > compact(first).size(), c.first_copied) << c.what;
    laid = std::move(written);
  }

  ASSERT_TRUE(save_orphan_store(store, path_));
  StoreText stale = *laid;
  counts = {};
  ASSERT_TRUE(write_orphan_file(path_, store, stale, {}, counts));
  EXPECT_FALSE(stale.laid_out);
  EXPECT_EQ(counts.copied, 0u);
  EXPECT_EQ(file_bytes(path_), orphan_store_json(store));
}

// A FIFO at the store's path (or a link to one) is no file to copy from and
// none to rename over: the write refuses it at once and leaves it, rather
// than wait for a writer to open its other end.
TEST_F(OrphanFileTest, AWriteOverAFifoRefusesAtOnce) {
  OrphanBlockStore store;
  ASSERT_TRUE(insert_orphan_block(store, sized_orphan(5, 1000, 1), 10));
  const std::filesystem::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& at : {fifo, path_}) {
    SCOPED_TRACE(at == fifo ? "the FIFO itself" : "a link to it");
    if (at == path_) std::filesystem::create_symlink(fifo, path_);
    StoreText file;
    file.laid_out = true;
    OrphanStoreCounts counts;
    auto writing = std::async(std::launch::async, [&] { return write_orphan_file(at, store, file, {}, counts); });
    if (writing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the write waits on the FIFO";
      // Its other end opened, so that the test ends.
      const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      writing.wait();
      ::close(end);
    }
    const auto written = writing.get();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "not a regular file (FIFO)");
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

}  // namespace
}  // namespace qeln::p2p
