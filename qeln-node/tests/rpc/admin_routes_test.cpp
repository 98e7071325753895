// Local chain diagnostic and reset: the classification, backup names, the
// replies, and what the reset writes (and never writes).

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <ctime>
#include <regex>

#include "chain_owner.h"
#include "chain_files.h"
#include "reply_json.h"
#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "ledger/mempool_file.h"
#include "p2p/shared_mempool.h"
#include "rpc/admin_routes.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using testing::parsed;
using testing::text;
using testing::DataFiles;
using testing::file_bytes;
using testing::make_block;
using testing::make_chain;
using testing::make_spend;
using testing::put_file_bytes;
using testing::test_wallet;


// Runs the chain diagnostic and reset handlers on real files in a scratch folder and compares both
// the JSON replies and the bytes left on disk. DataFiles supplies the chain and mempool paths, and
// save_immature_spend and break_chain put a chain there that fails to load in one of the two ways
// a reset is meant for. The handlers are called directly except in the last test, which goes
// through testing::serve so that the Host and Origin headers count. Steps within a test share the
// same files, so later ones start from what earlier ones left and cannot be reordered freely.
std::string stamp_at(std::time_t t) {
  std::tm local{};
  // Local time rather than UTC: the names planted with this stamp must collide with the ones
  // backup_file_with_timestamp makes.
  localtime_r(&t, &local);
  char out[32];
  // strftime returns the number of characters written, 15 for a stamp such as 20250102-030405, and
  // that becomes the string's length.
  return std::string(out, std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &local));
}

// A chain file whose block 2 spends the reward of block 1 too early.
void save_immature_spend(const DataFiles& f) {
  const auto alice = test_wallet("alice");
  Chain chain = make_chain(1, alice);
  // The set may list an output that is not alice's first, so the second entry is taken when the
  // first has another address.
  const Utxo reward = chain.utxos.entries.begin()->second.output.address == alice.address
                          ? chain.utxos.entries.begin()->second
                          : std::next(chain.utxos.entries.begin())->second;
  // Paying out 10 less than the input leaves 10 as the fee, so the amounts balance and the early
  // spend is what the load objects to.
  const Transaction early = make_spend({reward}, {TxOutput{reward.output.value - 10, alice.address}}, alice);
  // The block is pushed without being applied to chain.utxos, and saving accepts it as it is; the
  // early spend comes to light when the file is loaded.
  chain.blocks.push_back(make_block(chain, {early}, alice.address));
  f.save(chain);
}

// Kind and text decide together. Under invalid_data a maturity phrase or required_min_height gives
// coinbase_maturity, and the remaining texts here give chain_incompatible; both allow a reset. The
// same phrase under IoErrorKind::other keeps its reason but loses the permission. The match
// depends on case: "Coinbase maturity" and "coinbase maturity" are recognised, while "COINBASE
// MATURITY" falls through to chain_incompatible.
TEST(AdminRoutes, ClassificationOfLoadErrors) {
  const struct {
    IoErrorKind kind;
    std::string text;
    std::string_view reason;
    bool allowed;
  } cases[] = {
      {IoErrorKind::invalid_data, "chain.json doğrulaması başarısız: Coinbase maturity sağlanmadı", "coinbase_maturity",
       true},
      {IoErrorKind::invalid_data, "x required_min_height=5", "coinbase_maturity", true},
      {IoErrorKind::other, "coinbase maturity", "coinbase_maturity", false},
      {IoErrorKind::invalid_data, "Failed to deserialize chain: EOF", "chain_incompatible", true},
      {IoErrorKind::not_found, "No such file or directory", "chain_missing", false},
      {IoErrorKind::permission_denied, "Permission denied", "chain_load_failed", false},
      {IoErrorKind::invalid_data, "COINBASE MATURITY", "chain_incompatible", true},
  };
  for (const auto& c : cases) {
    const ChainLoadVerdict v = classify_chain_load_error(IoError{c.kind, c.text});
    EXPECT_EQ(v.reason, c.reason) << c.text;
    EXPECT_EQ(v.reset_allowed, c.allowed) << c.text;
  }
}

TEST(AdminRoutes, BackupNamesNeverOverwriteAnEarlierBackup) {
  testing::ScratchDir dir;
  const auto file = dir / "chain.json";
  // With no file to copy the call succeeds and holds nullopt, which callers must tell apart from
  // an error.
  EXPECT_EQ(*backup_file_with_timestamp(file), std::nullopt);
  put_file_bytes(file, "old chain");
  // Take the plain names of this second and the next two, so the copy has
  // to count whenever it runs.
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 3; ++s) put_file_bytes(dir / ("chain.json.backup-" + stamp_at(now + s)), "earlier");
  const auto made = backup_file_with_timestamp(file);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(*made);
  // A taken name gets a counter at its end: if chain.json.backup-20250102-030405 exists, the copy
  // becomes chain.json.backup-20250102-030405-1.
  EXPECT_TRUE(std::regex_match((*made)->filename().string(), std::regex(R"(chain\.json\.backup-\d{8}-\d{6}-1)")))
      << **made;
  EXPECT_EQ(file_bytes(**made), "old chain");
  for (int s = 0; s < 3; ++s) EXPECT_EQ(file_bytes(dir / ("chain.json.backup-" + stamp_at(now + s))), "earlier");
}

TEST(AdminRoutes, DiagnosticReportsWhyAndWhetherAResetHelps) {
  DataFiles f;
  const auto missing = parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool));
  EXPECT_EQ(text(missing, "reason"), "chain_missing");
  EXPECT_EQ(*missing.find("reset_available")->get_if<bool>(), false);
  EXPECT_EQ(text(missing, "message"), "Local chain could not be loaded.");
  // So is a link whose target is gone (a drive not mounted); a reset leaves it.
  std::filesystem::create_symlink(f.dir / "unmounted" / "chain.json", f.chain);
  // The folder "unmounted" is not created, so the link exists but opening it finds no file, and
  // the verdict is the same as for a missing chain.
  const auto dangling = parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool));
  EXPECT_EQ(text(dangling, "reason"), "chain_missing");
  EXPECT_EQ(*dangling.find("reset_available")->get_if<bool>(), false);
  EXPECT_EQ(text(parsed(handle_reset_local_testnet_chain(f.chain, f.mempool, (f.dir / "profile.json").string(),
                                                          "127.0.0.1")),
                 "error"),
            "unsupported chain reset reason");
  // is_symlink looks at the link and not at its target, so this shows that the refused reset put
  // no fresh chain in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(f.chain));
  // Removes the link itself, so that the steps below write an ordinary file at this path.
  std::filesystem::remove(f.chain);

  f.break_chain("not json");
  const std::string broken = handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool);
  // The whole reply is pinned, including its alphabetical key order; just the parser's own wording
  // after the prefix in details may vary.
  EXPECT_TRUE(std::regex_match(broken, std::regex(R"(\{"compatible":false,"details":"Failed to deserialize chain: [^"]*","error":"chain load failed","message":"Local testnet chain is incompatible with current consensus rules.","reason":"chain_incompatible","reset_available":true,"success":false\})")))
      << broken;

  save_immature_spend(f);
  EXPECT_EQ(text(parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool)), "reason"),
            "coinbase_maturity");

  const Chain good = make_chain(2, test_wallet("miner"));
  f.save(good);
  // make_chain(2) gives the genesis block and two more, so the height is 2 and the tip is
  // blocks[2]. The doubled braces are fmt's way to write a literal one.
  EXPECT_EQ(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool),
            fmt::format(R"({{"compatible":true,"height":2,"success":true,"tip_hash":"{}"}})",
                        block_hash_hex(good.blocks[2].header)));
}

TEST(AdminRoutes, DiagnosticReportsADamagedMempoolAndTheCopySetAside) {
  DataFiles f;
  const Chain good = make_chain(1, test_wallet("miner"));
  f.save(good);
  // Taken before a mempool file exists, so the comparison below also shows that a missing pool and
  // an empty one give the same reply.
  const std::string healthy = handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool);
  f.save_pool({});
  EXPECT_EQ(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool), healthy)
      << "a mempool that loads adds nothing";

  // JSON cut off inside the array: the file can be read but not parsed, which is "damaged" and not
  // "unreadable".
  put_file_bytes(f.mempool, "{\"transactions\":[");
  const json::Value damaged = parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool));
  EXPECT_EQ(text(damaged, "mempool_status"), "damaged");
  EXPECT_TRUE(text(damaged, "mempool_details").starts_with("Failed to deserialize mempool: ")) << text(damaged, "mempool_details");
  // The diagnostic reports the damage but moves nothing, so there is no copy to name yet.
  EXPECT_EQ(damaged.find("mempool_set_aside"), nullptr);
  // Trouble with the mempool does not change the verdict on the chain.
  EXPECT_EQ(*damaged.find("compatible")->get_if<bool>(), true);

  // The next writer sets it aside; the diagnostic then names the copy.
  ASSERT_TRUE(p2p::load_mempool_for_update(f.mempool));
  const json::Value after = parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool));
  EXPECT_EQ(after.find("mempool_status"), nullptr);
  const std::string copy = text(after, "mempool_set_aside");
  EXPECT_TRUE(std::filesystem::path(copy).filename().string().starts_with("mempool.json.corrupt-")) << copy;
  EXPECT_EQ(file_bytes(copy), "{\"transactions\":[");

  // Setting the damaged file aside left this path free. A directory in its place cannot be read as
  // a file at all, which is the "unreadable" case.
  std::filesystem::create_directory(f.mempool);
  EXPECT_EQ(
      text(parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, f.mempool)), "mempool_status"),
      "unreadable");
}

// The diagnostic reads the pool through the mempool file's owner: the pool
// it keeps answers without a load, a file changed since is loaded again.
TEST(AdminRoutes, DiagnosticReadsThePoolThroughItsOwner) {
  DataFiles f;
  f.save(make_chain(1, test_wallet("miner")));
  f.save_pool({});
  // The stamp must have settled before the owner loads the file; with a fresh one the owner could
  // read the file again, and the load count below would not stand still.
  testing::age_file(f.mempool);
  const auto owner = p2p::make_mempool_file(f.mempool);
  const std::string healthy = handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, *owner);
  // Counted after the first reply, so a load made for that one is not held against the repeats.
  const std::uint64_t loads = owner->counts().loads;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, *owner), healthy);
  EXPECT_EQ(owner->counts().loads, loads);
  put_file_bytes(f.mempool, "{\"transactions\":[");
  EXPECT_EQ(
      text(parsed(handle_local_chain_diagnostic(qeln::testing::test_chains(), f.chain, *owner)), "mempool_status"),
      "damaged");
  // The changed file costs exactly one more load, even though that load ends in an error.
  EXPECT_EQ(owner->counts().loads, loads + 1);
}

TEST(AdminRoutes, ResetBacksUpAndWritesAFreshGenesisChainForLocalClientsOnly) {
  DataFiles f;
  const std::string profile = (f.dir / "profile.json").string();
  save_immature_spend(f);
  const std::string old_chain = file_bytes(f.chain);
  put_file_bytes(f.mempool, "{\"transactions\":{}}");

  for (const std::string far : {"127.0.0.2", "10.0.0.1", "::ffff:127.0.0.1", "localhost", ""}) {
    EXPECT_EQ(handle_reset_local_testnet_chain(f.chain, f.mempool, profile, far),
              R"({"error":"local rpc required","message":"This recovery endpoint is only available from localhost."})")
        << far;
  }
  // The address check comes before the chain is touched: five refused calls leave the file byte
  // for byte as it was.
  EXPECT_EQ(file_bytes(f.chain), old_chain);

  const json::Value done = parsed(handle_reset_local_testnet_chain(f.chain, f.mempool, profile, "::1"));
  EXPECT_EQ(*done.find("success")->get_if<bool>(), true);
  // No profile file exists yet, so there was none to preserve; the second reset below finds one
  // and answers true.
  EXPECT_EQ(*done.find("profile_preserved")->get_if<bool>(), false);
  EXPECT_EQ(*done.find("height")->get_if<std::uint64_t>(), 0u);
  // A genesis block built here has the same hash as the one the reset wrote, so it must not depend
  // on when it is built.
  EXPECT_EQ(text(done, "tip_hash"), block_hash_hex(build_genesis_block().header));
  EXPECT_EQ(file_bytes(text(done, "chain_backup")), old_chain);
  EXPECT_EQ(file_bytes(text(done, "mempool_backup")), "{\"transactions\":{}}");
  EXPECT_TRUE(text(done, "chain_backup").starts_with(f.chain + ".backup-"));
  const auto fresh = load_chain(f.chain);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->blocks.size(), 1u);
  // The old pool survives just in its backup; the live file now holds an empty one.
  EXPECT_TRUE(load_mempool(f.mempool)->transactions.empty());

  // A chain that loads is left alone.
  EXPECT_EQ(handle_reset_local_testnet_chain(f.chain, f.mempool, profile, "127.0.0.1"),
            R"({"error":"chain already compatible","height":0,"message":"Local testnet chain is already compatible with current consensus rules.","success":false})");

  // No mempool file: nothing to back up; the profile file is seen, not read.
  f.break_chain("[]");
  std::filesystem::remove(f.mempool);
  put_file_bytes(profile, "not even json");
  const json::Value second = parsed(handle_reset_local_testnet_chain(f.chain, f.mempool, profile, "127.0.0.1"));
  // The field stays in the reply as a JSON null when nothing was backed up, so readers need not
  // handle its absence.
  EXPECT_TRUE(second.find("mempool_backup")->is_null());
  EXPECT_EQ(*second.find("profile_preserved")->get_if<bool>(), true);
  EXPECT_EQ(file_bytes(profile), "not even json");
  // A reset writes an empty pool even where no mempool file was there before.
  EXPECT_TRUE(load_mempool(f.mempool));

  // A missing chain file is no case for a reset.
  std::filesystem::remove(f.chain);
  const json::Value refused = parsed(handle_reset_local_testnet_chain(f.chain, f.mempool, profile, "127.0.0.1"));
  EXPECT_EQ(text(refused, "error"), "unsupported chain reset reason");
  EXPECT_FALSE(std::filesystem::exists(f.chain));
}

TEST(AdminRoutes, ResetRouteRefusesPagesOfOtherOrigins) {
  DataFiles f;
  f.break_chain("broken");
  // The client address is local, so the refusals below rest on the request headers alone.
  RpcRequestContext ctx = testing::make_context("127.0.0.1");
  ctx.chain_path = f.chain;
  ctx.mempool_path = f.mempool;
  const RpcResponse foreign = testing::serve(
      testing::make_request(http::verb::post, "/api/admin/reset-local-testnet-chain",
                            {{"Host", "127.0.0.1:28332"}, {"Origin", "http://evil.example"}}),
      ctx);
  EXPECT_EQ(foreign.result(), http::status::forbidden);
  // No Origin header this time: a Host that names something other than the local node is enough
  // for a 403.
  const RpcResponse rebound = testing::serve(
      testing::make_request(http::verb::post, "/api/admin/reset-local-testnet-chain", {{"Host", "evil.example:28332"}}),
      ctx);
  EXPECT_EQ(rebound.result(), http::status::forbidden);
  EXPECT_EQ(file_bytes(f.chain), "broken");

  // An Origin with the same host and port as Host counts as the node's own page, so the reset goes
  // ahead.
  const RpcResponse own = testing::serve(
      testing::make_request(http::verb::post, "/api/admin/reset-local-testnet-chain",
                            {{"Host", "127.0.0.1:28332"}, {"Origin", "http://127.0.0.1:28332"}}),
      ctx);
  EXPECT_EQ(*parsed(own.body()).find("success")->get_if<bool>(), true) << own.body();
}

}  // namespace
}  // namespace qeln
