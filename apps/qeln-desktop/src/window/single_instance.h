#pragma once
// One QELN Desktop per user: the first start holds an exclusive flock on
// desktop.lock in the data root for its whole life, its process id written
// in the file. A later start finds the lock held, asks that program to show
// its window (SIGUSR2) and ends, so two programs never supervise nodes on
// one data folder or save over each other's settings.

#include <sys/types.h>

#include <filesystem>

#include "ledger/descriptor.h"

namespace qeln::desktop {

struct InstanceClaim {
  // Held: this is the one instance (keep it open while the program runs).
  Descriptor lock;
  // Another program holds the lock: its process id (0 when unreadable).
  bool held_elsewhere = false;
  pid_t holder = 0;
};

// Takes the lock at `lock_path` (its folder created when missing). Neither
// held nor held elsewhere: the lock could not be made (the program runs
// without it).
InstanceClaim claim_single_instance(const std::filesystem::path& lock_path);

// <data root>/desktop.lock.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_root);

}  // namespace qeln::desktop
