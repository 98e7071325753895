/*
 * Throws Panic with the call site captured by the default argument.
 */
#include "ledger/panic.h"

namespace qeln {

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

}  // namespace qeln
