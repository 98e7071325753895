#pragma once
// Chain loads for replies: the verified-chain cache the peer side uses, so a
// request reuses the last verdict for an unchanged file and any write of the
// file is seen at the next request.

#include <string>

#include "p2p/verified_chain.h"

namespace qeln {

using ChainHandle = p2p::ChainHandle;

// The result load_chain(path) would give now (its error texts and kinds
// unchanged), shared and read-only.
inline IoResult<ChainHandle> load_chain_shared(const std::string& path) { return p2p::load_verified_chain(path); }

}  // namespace qeln
