#pragma once
// The chain files' owner of the handlers these tests call directly and of
// the request contexts they make: one for the test binary, as a node's
// requests share the node's.

#include "ledger/verified_chain.h"

namespace qeln::testing {

inline const VerifiedChains& test_chains() {
  static const VerifiedChains chains;
  return chains;
}

}  // namespace qeln::testing
