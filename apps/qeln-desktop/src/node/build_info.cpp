/*
 * Hands out the QELN_SOURCE_REVISION macro as a new string per call.
 */
#include "node/build_info.h"

#include "qeln_revision.h"

namespace qeln::desktop {

std::string source_revision() { return QELN_SOURCE_REVISION; }

}  // namespace qeln::desktop
