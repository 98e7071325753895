#pragma once
// What the chain file's owner keeps for a path, held against a fresh load
// of the file: the chain, the address index and the header table with its
// hash-to-height lookup must each answer what would be built from the load.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "ledger/header_table.h"
#include "ledger/hex.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"

namespace qeln::testing {

// The index's answers against the chain walked whole.
inline void expect_index_of(const ChainIndex& index, const Chain& fresh, const std::string& what) {
  ASSERT_EQ(index.chain(), fresh) << what;
  std::map<Hash32, TxRef> first;
  std::map<std::string, std::vector<TxRef>> touching;
  // The output index of the explorer: the last transaction of an id wins.
  std::map<std::string, TxOutput> outputs;
  for (std::uint32_t b = 0; b < fresh.blocks.size(); ++b) {
    for (std::uint32_t t = 0; t < fresh.blocks[b].transactions.size(); ++t) {
      const Transaction& tx = fresh.blocks[b].transactions[t];
      const Hash32 id = compute_txid(tx);
      ASSERT_EQ(index.txid({b, t}), id) << what;
      first.try_emplace(id, TxRef{b, t});
      std::set<std::string> addresses;
      for (const TxInput& in : tx.inputs) {
        const auto spent = outputs.find(outpoint_key(in.prev_txid, in.prev_vout));
        if (spent != outputs.end()) addresses.insert(spent->second.address);
      }
      for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
        addresses.insert(tx.outputs[v].address);
        outputs.insert_or_assign(outpoint_key(to_hex(id), v), tx.outputs[v]);
      }
      for (const std::string& a : addresses) touching[a].push_back({b, t});
    }
  }
  for (const auto& [id, ref] : first) EXPECT_EQ(index.first_tx(id), ref) << what;
  for (const auto& [key, out] : outputs) {
    const auto colon = key.find(':');
    const TxOutput* found = index.find_output(key.substr(0, colon), std::stoul(key.substr(colon + 1)));
    ASSERT_NE(found, nullptr) << what << " " << key;
    EXPECT_EQ(*found, out) << what << " " << key;
  }
  for (const auto& [address, refs] : touching) {
    const auto listed = index.touching(address);
    EXPECT_EQ(std::vector<TxRef>(listed.begin(), listed.end()), refs) << what << " " << address;
    std::set<std::string> unspent, expected;
    for (const Utxo* u : index.unspent(address)) unspent.insert(outpoint_key(u->outpoint.txid, u->outpoint.vout));
    for (const auto& [k, u] : fresh.utxos.entries) {
      if (u.output.address == address) expected.insert(k);
    }
    EXPECT_EQ(unspent, expected) << what << " " << address;
  }
}

// The table's answers against the chain hashed whole.
inline void expect_header_table_of(const HeaderTable& table, const Chain& fresh, const std::string& what) {
  EXPECT_TRUE(table == HeaderTable(fresh)) << what;
  ASSERT_EQ(table.size(), fresh.blocks.size()) << what;
  u128 work = 0;
  for (std::uint64_t h = 0; h < fresh.blocks.size(); ++h) {
    const std::string hash = block_hash_hex(fresh.blocks[h].header);
    work = saturating_add(work, block_work(fresh.blocks[h].header));
    EXPECT_EQ(table.hash_text(h), hash) << what << " " << h;
    EXPECT_EQ(table.work(h), work) << what << " " << h;
    EXPECT_EQ(table.position_of(hash), h) << what << " " << h;
    EXPECT_TRUE(table.holds(hash, h)) << what << " " << h;
  }
}

// Everything `chains` keeps for `path` equals what its fresh load gives.
inline void expect_kept_as_loaded(const VerifiedChains& chains, const std::filesystem::path& path,
                                  const std::string& what) {
  const auto fresh = load_chain(path);
  ASSERT_TRUE(fresh) << what << ": " << fresh.error().message;
  const auto kept = load_verified_chain(chains, path);
  ASSERT_TRUE(kept) << what << ": " << kept.error().message;
  ASSERT_EQ(**kept, *fresh) << what;
  const IndexedChain index = chain_index_of(chains, *kept);
  expect_index_of(*index, *fresh, what);
  expect_header_table_of(*header_table_of(chains, *kept), *fresh, what);
}

}  // namespace qeln::testing
