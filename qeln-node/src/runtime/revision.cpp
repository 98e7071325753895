/*
 * Exposes the QELN_SOURCE_REVISION macro, fixed at build time, as a view.
 */
#include "runtime/revision.h"

#include "qeln_revision.h"

namespace qeln {

std::string_view source_revision() { return QELN_SOURCE_REVISION; }

}  // namespace qeln
