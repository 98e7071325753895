#pragma once
// Turning a reply text (the payload returned by send_request) into what the
// caller needs, with the checks that make it usable. Plain functions: no
// state, no I/O; they read only the configured network magic. Every failure
// is an error text.
//
// The three validating decoders open alike: the text must decode as a
// P2PMessage ("response parse failed: {}"), carry the configured magic
// ("network magic mismatch: expected={} got={}") and be the expected variant
// ("response is not helloack" / "response is not headers" / "response is not
// block").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/records.h"
#include "ledger/sha256.h"
#include "p2p/messages.h"

namespace qeln::p2p {

// The peer's height from a HelloAck.
Result<std::uint64_t> parse_helloack_response(std::string_view reply);

struct HeadersPage {
  std::string common_ancestor_hash;
  std::uint64_t common_ancestor_height = 0;
  std::vector<HeaderSyncEntry> headers;  // as received
};

// A checked page: an empty page is returned as sent; otherwise an empty
// ancestor hash becomes the first header's prev_hash and an ancestor height
// of 0 the first height minus 1, a non-empty heights list must equal the
// headers' heights ("headers height list mismatch"), and each header must
// follow the previous one ("headers non-contiguous height: expected={}
// got={}", "headers prev_hash mismatch at height={}: expected={} got={}"),
// have a difficulty in 1..250 ("headers difficulty out of bounds at
// height={}: got={}") and, from the second on, more cumulative work ("headers
// cumulative work not increasing at height={} ({} <= {})").
Result<HeadersPage> parse_headers_response(std::string_view reply);

// Checks a Block reply: data present ("block data missing"), decodes as a
// Block ("block deserialize failed: {}"), header height equals the reply's
// ("block height mismatch: expected={} got={}"), transaction count too
// ("block tx count mismatch: expected={} got={}"), check_block_structure,
// and its hash text equals the reply's exactly ("block hash mismatch:
// expected={} got={}").
Status parse_block_response(std::string_view reply);

// parse_block_response, then the block itself. A reply that fails the
// checks never yields a block.
Result<Block> decode_block_response(std::string_view reply);
// The same, also giving the header hash the checks computed.
Result<Block> decode_block_response(std::string_view reply, Hash32& header_hash);

// decode_block_response, then accept_block on `chain` (changed in place; no
// file is written). A branch that does not win fork choice gives
// "fork-choice rejected block (lower cumulative work)"; a refusal gives the
// chain's own text.
Status import_downloaded_block(std::string_view reply, Chain& chain);

// One line describing any reply, for the console; never fails and checks
// nothing (a foreign magic is described too). Control characters in texts
// the peer sent are shown escaped, so the line stays one line.
std::string describe_peer_response(std::string_view reply);

}  // namespace qeln::p2p
