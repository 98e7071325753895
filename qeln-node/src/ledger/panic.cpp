#include "ledger/panic.h"

namespace qeln {

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace qeln
