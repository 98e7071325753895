#include "ledger/chain_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "ledger/chain.h"
#include "ledger/consensus.h"
#include "ledger/block.h"
#include "ledger/file_copy.h"
#include "ledger/files.h"
#include "ledger/json_pieces.h"
#include "ledger/ledger_json.h"
#include "ledger/parallel.h"

namespace qeln {
namespace {

IoError invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, std::move(message)}; }

IoError verification_failed(std::string_view detail) {
  return invalid_data(fmt::format("chain.json doğrulaması başarısız: {}", detail));
}

// What is at a path that is not missing.
ChainFileStart found_at(const std::filesystem::path& path) {
  struct stat link {};
  struct stat target {};
  const bool dangling = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
                        ::stat(path.c_str(), &target) != 0 && errno == ENOENT;
  return dangling ? ChainFileStart::dangling_link : ChainFileStart::present;
}

// ---- the chain text this process wrote, for the next save

// An entry of the UTXO set as the file holds it: where its text lies, and
// what tells one entry of a key from another (in a verified chain the key
// alone does).
struct UtxoText {
  json::TextSpan span;
  std::uint64_t block_height = 0;
  std::uint64_t value = 0;
  bool coinbase = false;
  bool same_as(const Utxo& utxo) const {
    return block_height == utxo.block_height && value == utxo.output.value && coinbase == utxo.coinbase;
  }
};

// The text of the chain file as last written by save_chain_kept: where each
// block's text ends, which block it is, the digest state over the text up
// to the end of the last block, and the UTXO entries in the file's order.
struct KeptChainText {
  FileStamp stamp;
  std::vector<std::uint64_t> block_end;
  std::vector<Hash32> header_hashes;
  std::vector<std::uint32_t> tx_counts;
  Sha256 blocks_state;
  json::KeptMembers<UtxoText> utxos;
};

// A node writes one chain path; tests a few more.
constexpr std::size_t kCountedPaths = 4;

std::mutex g_counts_mutex;
std::map<std::string, ChainSaveCounts> g_counts;

void note_counts(const std::string& key, ChainSaveCounts counts) {
  const std::lock_guard lock(g_counts_mutex);
  if (g_counts.size() >= kCountedPaths && !g_counts.contains(key)) g_counts.erase(g_counts.begin());
  g_counts[key] = counts;
}

}  // namespace

struct ChainFileText {
  KeptChainText layout;
};

namespace {

// The layout of a file just written, under its stamp; a write that gave no
// stamp leaves none (the next save builds the whole text).
std::shared_ptr<ChainFileText> written_text(KeptChainText next, const WrittenChainFile& written) {
  if (!written.stamp) return nullptr;
  next.stamp = *written.stamp;
  return std::make_shared<ChainFileText>(ChainFileText{std::move(next)});
}

// How many first blocks the chain shares with the kept text. The blocks
// link, so a block that is the same (its hash and its transaction count;
// with its merkle root that fixes every transaction) has only same blocks
// before it.
std::size_t shared_blocks(const KeptChainText& kept, const Chain& chain) {
  const auto same = [&](std::size_t i) {
    return kept.tx_counts[i] == chain.blocks[i].transactions.size() &&
           kept.header_hashes[i] == header_hash(chain.blocks[i].header);
  };
  std::size_t lo = 0;
  std::size_t hi = std::min(kept.block_end.size(), chain.blocks.size());
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (same(mid - 1)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

template <class T>
std::string compact_text(const T& value) {
  std::string out;
  json::Writer w(out);
  json::write(w, value);
  return out;
}

// Members written anew on every core: a batch of them is split into slices,
// one job a slice, each writing its members one after another into a buffer
// of its own; the texts then go into the list in order. The buffers are kept
// from batch to batch.
class ParallelMembers {
 public:
  explicit ParallelMembers(std::size_t depth) : depth_(depth), runner_(current_replay_runner()) {}

  // write(k, writer) writes member k of [0, count); add(k, text) takes its
  // text, in order of k.
  template <class Write, class Add>
  void build(std::size_t count, const Write& write, const Add& add) {
    if (count == 0) return;
    const std::size_t jobs = std::min(count, kJobs);
    buffers_.resize(jobs);
    ends_.resize(jobs);
    runner_(jobs, [&](std::size_t j) {
      std::string& out = buffers_[j];
      out.clear();
      ends_[j].clear();
      for (std::size_t k = count * j / jobs; k < count * (j + 1) / jobs; ++k) {
        json::Writer w(out, json::Style::pretty, depth_);
        write(k, w);
        ends_[j].push_back(out.size());
      }
    });
    std::size_t k = 0;
    for (std::size_t j = 0; j < jobs; ++j) {
      std::size_t from = 0;
      for (const std::size_t end : ends_[j]) {
        add(k++, std::string_view(buffers_[j]).substr(from, end - from));
        from = end;
      }
    }
  }

 private:
  static constexpr std::size_t kJobs = 16;
  std::size_t depth_;
  ParallelFor runner_;
  std::vector<std::string> buffers_;
  std::vector<std::vector<std::size_t>> ends_;
};

// Blocks and UTXO entries written anew in one go (a batch of ParallelMembers).
constexpr std::size_t kBlockBatch = 256;
constexpr std::size_t kUtxoBatch = 4096;

// Called between batches while the text is built; a streamed write sends
// what is built to the file there. `at_blocks_end`: the text given ends at
// the end of the last block (the digest of the blocks is taken there).
using Spill = std::function<void(bool at_blocks_end)>;

// The chain file's text into `pieces`, as serialize_chain_pretty writes it,
// and its layout into `next`. With `kept` (the source's text, given up to
// `next`), its first `shared` blocks and the UTXO entries it holds are
// copied. `spill`, when given, is called between batches.
void build_chain_text(const Chain& chain, std::optional<KeptChainText> kept, std::size_t shared, FilePieces& pieces,
                      KeptChainText& next, const Spill& spill = {}) {
  const auto spill_now = [&spill](bool at_blocks_end) {
    if (spill) spill(at_blocks_end);
  };
  std::optional<json::PrettyListPieces> blocks;
  if (shared > 0) {
    const std::uint64_t end = kept->block_end[shared - 1];
    pieces.copy(0, end);
    next.block_end = std::move(kept->block_end);
    next.header_hashes = std::move(kept->header_hashes);
    next.tx_counts = std::move(kept->tx_counts);
    next.block_end.resize(shared);
    next.header_hashes.resize(shared);
    next.tx_counts.resize(shared);
    blocks.emplace(pieces, 2, '[', shared, end);
  } else {
    pieces.append("{\n  \"blocks\": ");
    blocks.emplace(pieces, 2, '[');
  }
  next.block_end.reserve(chain.blocks.size());
  next.header_hashes.reserve(chain.blocks.size());
  next.tx_counts.reserve(chain.blocks.size());
  ParallelMembers block_texts(2);
  std::vector<Hash32> hashes;
  for (std::size_t first = shared; first < chain.blocks.size(); first += kBlockBatch) {
    const std::size_t count = std::min(kBlockBatch, chain.blocks.size() - first);
    hashes.resize(count);
    block_texts.build(
        count,
        [&](std::size_t k, json::Writer& w) {
          const Block& block = chain.blocks[first + k];
          json::write(w, block);
          hashes[k] = header_hash(block.header);
        },
        [&](std::size_t k, std::string_view text) {
          const json::TextSpan span = blocks->add_built(text);
          next.block_end.push_back(span.end());
          next.header_hashes.push_back(hashes[k]);
          next.tx_counts.push_back(static_cast<std::uint32_t>(chain.blocks[first + k].transactions.size()));
        });
    spill_now(first + count == chain.blocks.size());
  }
  if (shared == chain.blocks.size()) spill_now(true);
  blocks->close();

  pieces.append(",\n  \"circulating_supply\": ");
  pieces.append(compact_text(chain.circulating_supply));
  pieces.append(",\n  \"utxos\": {\n    \"entries\": ");
  json::PrettyListPieces entries(pieces, 3, '{');
  next.utxos.reserve(chain.utxos.entries.size(),
                     kept ? kept->utxos.key_bytes() + 4096 : chain.utxos.entries.size() * 68);
  // Entries to write anew gather into a batch, written before the next
  // entry that is copied, so the file keeps the set's order.
  using Entry = std::pair<const std::string, Utxo>;
  std::vector<const Entry*> fresh;
  ParallelMembers entry_texts(3);
  const auto write_fresh = [&] {
    entry_texts.build(
        fresh.size(),
        [&](std::size_t k, json::Writer& w) {
          w.key(fresh[k]->first);
          json::write(w, fresh[k]->second);
        },
        [&](std::size_t k, std::string_view text) {
          const Utxo& utxo = fresh[k]->second;
          next.utxos.add(fresh[k]->first,
                         UtxoText{entries.add_built(text), utxo.block_height, utxo.output.value, utxo.coinbase});
        });
    fresh.clear();
    spill_now(false);
  };
  for (const Entry& entry : chain.utxos.entries) {
    const auto& [key, utxo] = entry;
    // Entries of the blocks written now are new to the file.
    const UtxoText* old = kept && utxo.block_height < shared ? kept->utxos.find(key) : nullptr;
    if (old != nullptr && !old->same_as(utxo)) old = nullptr;
    if (old == nullptr) {
      fresh.push_back(&entry);
      if (fresh.size() == kUtxoBatch) write_fresh();
      continue;
    }
    if (!fresh.empty()) write_fresh();
    next.utxos.add(key, UtxoText{entries.copy(old->span), utxo.block_height, utxo.output.value, utxo.coinbase});
  }
  if (!fresh.empty()) write_fresh();
  entries.close();
  pieces.append("\n  },\n  \"cumulative_work\": ");
  pieces.append(compact_text(chain.cumulative_work));
  pieces.append("\n}");
}

// The whole text of `chain` built (every block and entry anew) and written
// to `out` as it is built, with its digest, length and layout: never held
// whole.
IoStatus stream_chain_text(const Chain& chain, int out, KeptChainText& layout, Hash32& digest,
                           std::uint64_t& length) {
  constexpr std::size_t kSpillBytes = 1u << 20;
  FilePieces pieces;
  Sha256 hash;
  IoStatus status;
  const Spill spill = [&](bool at_blocks_end) {
    if (status && (at_blocks_end || pieces.pending_text() >= kSpillBytes)) status = pieces.drain(out, -1, &hash);
    if (at_blocks_end && !layout.block_end.empty()) layout.blocks_state = hash;
  };
  build_chain_text(chain, std::nullopt, 0, pieces, layout, spill);
  if (status) status = pieces.drain(out, -1, &hash);
  if (!status) return status;
  digest = hash.finish();
  length = pieces.size();
  return {};
}

// Bytes [0, length) of an open file into a hash.
IoStatus hash_prefix(int fd, std::uint64_t length, Sha256& hash) {
  FilePieces prefix;
  prefix.copy(0, length);
  return prefix.hash(hash, 0, length, fd);
}

// The file written from `pieces` (ranges copied from `source`, which must
// still have `source_stamp`) while `digest` is carried over the pieces from
// `from` to their end: the process's runner runs the two at once when it
// has threads, one after the other when not. Without a digest (its start
// could not be read), the write alone.
struct WriteWhileHashing {
  IoResult<std::optional<FileStamp>> written = std::unexpected(IoError{});
  IoStatus hashed;
};

WriteWhileHashing write_while_hashing(const std::filesystem::path& path, const FilePieces& pieces, int source,
                                      const FileStamp& source_stamp, Sha256* digest, std::uint64_t from) {
  WriteWhileHashing out;
  const auto write = [&] { out.written = write_file_atomic_stamped(path, pieces, source, source_stamp); };
  const auto hash = [&] {
    if (digest != nullptr) out.hashed = pieces.hash(*digest, from, pieces.size(), source);
  };
  current_replay_runner()(2, [&](std::size_t job) {
    if (job == 0) {
      write();
    } else {
      hash();
    }
  });
  return out;
}

// The whole text of `chain` built and streamed to `path`; `source_file` is
// the file it replaces.
IoResult<WrittenChainFile> save_chain_whole(const Chain& chain, const std::filesystem::path& path,
                                            std::shared_ptr<const Descriptor> source_file) {
  KeptChainText next;
  Hash32 digest{};
  std::uint64_t length = 0;
  auto written = write_file_atomic_stamped_with(
      path, [&](int fd) { return stream_chain_text(chain, fd, next, digest, length); });
  if (!written) return std::unexpected(std::move(written.error()));
  WrittenChainFile result{*written, digest, std::move(source_file), nullptr};
  result.text = written_text(std::move(next), result);
  note_counts(path.string(), ChainSaveCounts{length, 0, 0});
  return result;
}

// The text of `chain` with its first `shared` blocks (shared > 0) and the
// entries `kept` lays out copied from `source_file`, the file `kept` is the
// layout of. None when the result cannot be trusted: the source changed
// while it was copied, or it could not be read back for the digest.
std::optional<IoResult<WrittenChainFile>> save_chain_from_kept(const Chain& chain, const std::filesystem::path& path,
                                                               KeptChainText kept, std::size_t shared,
                                                               std::shared_ptr<const Descriptor> source_file) {
  const int source = source_file->get();
  const FileStamp source_stamp = kept.stamp;
  // The digest over the blocks: the kept state over the blocks shared (read
  // again from the file when a fork cut into them), then the blocks built.
  const std::uint64_t shared_end = kept.block_end[shared - 1];
  KeptChainText next;
  IoStatus blocks_hashed;
  if (shared == kept.block_end.size()) {
    next.blocks_state = kept.blocks_state;
  } else {
    blocks_hashed = hash_prefix(source, shared_end, next.blocks_state);
  }
  FilePieces pieces;
  build_chain_text(chain, std::move(kept), shared, pieces, next);
  const std::uint64_t blocks_end = next.block_end.empty() ? 0 : next.block_end.back();
  if (blocks_hashed) blocks_hashed = pieces.hash(next.blocks_state, shared_end, blocks_end, source);
  // The rest of the digest (mostly the UTXO entries, read from the source)
  // while the file is written and synced.
  Sha256 whole = next.blocks_state;
  WriteWhileHashing done =
      write_while_hashing(path, pieces, source, source_stamp, blocks_hashed ? &whole : nullptr, blocks_end);
  const bool hashed_whole = blocks_hashed && done.hashed;
  if (!done.written) {
    if (done.written.error().kind == IoErrorKind::interrupted) return std::nullopt;
    return std::unexpected(std::move(done.written.error()));
  }
  if (!hashed_whole) return std::nullopt;
  WrittenChainFile result{*done.written, whole.finish(), std::move(source_file), nullptr};
  result.text = written_text(std::move(next), result);
  note_counts(path.string(), ChainSaveCounts{pieces.built_bytes(), pieces.copied_bytes(), pieces.copied_ranges()});
  return result;
}

}  // namespace

IoResult<WrittenChainFile> save_chain_kept(const Chain& chain, const std::filesystem::path& path,
                                           std::shared_ptr<ChainFileText> last) {
  std::optional<KeptChainText> kept;
  if (last) kept = std::move(last->layout);
  last.reset();
  // At most twice: a save from the kept text that cannot be trusted is made
  // again, the text built whole (nothing of the last layout used).
  for (;;) {
    // Shared: the written file holds on to the one it replaced.
    auto source_file = std::make_shared<const Descriptor>(open_for_copy(path));
    if (kept && (!source_file->valid() || file_stamp(source_file->get()) != kept->stamp)) kept.reset();
    const std::size_t shared = kept ? shared_blocks(*kept, chain) : 0;
    if (shared == 0) return save_chain_whole(chain, path, std::move(source_file));
    auto saved = save_chain_from_kept(chain, path, *std::move(kept), shared, std::move(source_file));
    if (saved) return *std::move(saved);
    kept.reset();
  }
}

ChainSaveCounts last_chain_save_counts(const std::filesystem::path& path) {
  const std::lock_guard lock(g_counts_mutex);
  const auto it = g_counts.find(path.string());
  return it == g_counts.end() ? ChainSaveCounts{} : it->second;
}

bool chain_file_missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

IoResult<ChainFileStart> ensure_chain_file(const std::filesystem::path& path) {
  if (!chain_file_missing(path)) return found_at(path);
  const Chain genesis = chain_from_genesis(build_genesis_block());
  StateFileLock lock(path);
  if (!chain_file_missing(path)) return found_at(path);
  if (auto saved = save_chain(genesis, path); !saved) return std::unexpected(std::move(saved.error()));
  return ChainFileStart::created;
}

IoStatus save_chain(const Chain& chain, const std::filesystem::path& path) {
  KeptChainText layout;
  Hash32 digest{};
  std::uint64_t length = 0;
  return write_file_atomic_with(path, [&](int fd) { return stream_chain_text(chain, fd, layout, digest, length); });
}

IoResult<Chain> load_chain(const std::filesystem::path& path, ReplayCounts* counts) {
  auto text = read_file_utf8(path);
  if (!text) return std::unexpected(text.error());
  return chain_from_file_text(std::move(*text), counts);
}

namespace {

std::atomic<void (*)()> g_text_hook{nullptr};

bool same_order(const UtxoSet& a, const UtxoSet& b) {
  if (a.entries.size() != b.entries.size()) return false;
  auto other = b.entries.begin();
  for (const auto& [key, utxo] : a.entries) {
    if (key != other->first) return false;
    ++other;
  }
  return true;
}

IoResult<Chain> parse_and_replay(std::string text, ReplayCounts* counts) {
  if (void (*hook)() = g_text_hook.load(); hook != nullptr) hook();
  auto chain = parse_chain_json(text);
  if (!chain) return std::unexpected(invalid_data(fmt::format("Failed to deserialize chain: {}", chain.error())));
  // The text is no longer needed; free it before the replay builds its set.
  std::string().swap(text);

  auto replay = replay_chain(chain->blocks, counts);
  if (!replay) return std::unexpected(verification_failed(replay.error()));
  if (replay->circulating_supply != chain->circulating_supply) {
    return std::unexpected(verification_failed(fmt::format("Supply uyuşmuyor: hesaplanan={} zincirde={}",
                                                           replay->circulating_supply, chain->circulating_supply)));
  }
  if (auto same = compare_utxo_sets(replay->utxos, chain->utxos); !same) {
    return std::unexpected(verification_failed(same.error()));
  }
  if (chain->cumulative_work == 0) {
    chain->cumulative_work = replay->cumulative_work;
  } else if (chain->cumulative_work != replay->cumulative_work) {
    return std::unexpected(verification_failed(fmt::format("Cumulative work uyuşmuyor: hesaplanan={} zincirde={}",
                                                           u128_to_string(replay->cumulative_work),
                                                           u128_to_string(chain->cumulative_work))));
  }
  // The undo puts an entry back before the one that followed it in the
  // replay's order, so the set keeps that order: the file's own in every
  // file this program writes; a file written in another order (the same
  // entries) is read as the replay orders it, by every load alike.
  if (!same_order(chain->utxos, replay->utxos)) chain->utxos = std::move(replay->utxos);
  chain->undo = std::move(replay->undo);
  return std::move(*chain);
}

}  // namespace

ChainTextLoad load_chain_text(std::string text, ReplayCounts* counts) {
  // A load that cannot get its memory reads as a damaged file: the load
  // error is answered, and the file is left as it is.
  try {
    return ChainTextLoad{parse_and_replay(std::move(text), counts), false};
  } catch (const std::bad_alloc&) {
    return ChainTextLoad{
        std::unexpected(invalid_data("Failed to deserialize chain: not enough memory to load the file")), true};
  }
}

IoResult<Chain> chain_from_file_text(std::string text, ReplayCounts* counts) {
  return std::move(load_chain_text(std::move(text), counts).chain);
}

void set_chain_text_hook(void (*hook)()) { g_text_hook.store(hook); }

}  // namespace qeln
