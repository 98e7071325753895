#pragma once
// The desktop's panic hook: "panic captured: {}" appended to crash.log in the
// data root, then the hook it replaced. It takes no runtime lock, so it works
// while the lock is held or poisoned and before the data root is known.

#include <filesystem>
#include <string>

namespace qeln::desktop {

// $XDG_DATA_HOME (else $HOME/.local/share) + /org.qeln.desktop/node-runtime;
// the current directory (else ".") when neither variable is usable. Read
// once at start-up, before any thread.
std::filesystem::path crash_log_folder_from_environment();

// Installs the hook for crash.log in `folder`, chained to the previous hook.
void install_desktop_crash_hook(std::filesystem::path folder);

}  // namespace qeln::desktop
