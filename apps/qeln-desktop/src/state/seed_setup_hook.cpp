// The seed-node setup run is not in this build yet: starting one does
// nothing. The seed-node setup's own definition replaces this file.

#include "app/app_handle.h"

namespace qeln::desktop {

void spawn_seed_setup_thread(const AppHandle&) {}

}  // namespace qeln::desktop
