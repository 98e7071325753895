#pragma once
// Chain loads for replies. The chain file is read on every request, as
// load_chain does; what is skipped is the parse and the full replay of a text
// that is byte for byte the one verified last for that path. The verdict of
// load_chain depends on the text alone, so the result is the same, and any
// write of the file (any byte changed) is seen at the next request.

#include <memory>
#include <string>

#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

using ChainHandle = std::shared_ptr<const Chain>;

// The result load_chain(path) would give now (its error texts and kinds
// unchanged), shared and read-only.
IoResult<ChainHandle> load_chain_shared(const std::string& path);

}  // namespace qeln
