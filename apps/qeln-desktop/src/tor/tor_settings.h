#pragma once
// Where the Tor hidden service gets its Tor: Debian's `tor` from the program
// folders first; else a bundle named by the settings (an HTTPS address and
// its pinned SHA-256), downloaded, checked and unpacked into the data root.
// Read from the [tor] table of the network settings file:
//
//   [tor]
//   program_dirs = ["/usr/bin", ...]    # where `tor` is looked for
//   bundle_url = "https://.../tor-bundle.tar.gz"   # empty: no download
//   bundle_sha256 = "<64 hex>"          # the archive's digest
//   bundle_program = "tor/tor"          # the program inside the archive
//   ca_file = "/path/ca.pem"            # trust for the download (tests)
//   bootstrap_seconds = 120

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace qeln::desktop {

struct TorSettings {
  // None: the folders of PATH, then the sbin folders and /usr/bin.
  std::optional<std::vector<std::filesystem::path>> program_dirs;
  std::string bundle_url;
  std::string bundle_sha256;
  std::filesystem::path bundle_program = "tor/tor";
  std::string ca_file;  // empty: the system's trust store only
  std::chrono::seconds bootstrap_timeout{120};
  std::chrono::seconds download_deadline{120};
  std::size_t bundle_max_bytes = 256u << 20;
  // All unpacked files together.
  std::size_t unpacked_max_bytes = 1024u << 20;
};

struct LoadedTorSettings {
  TorSettings settings;
  // Why the file's [tor] table was not used; the defaults stand then.
  std::optional<std::string> problem;
};

LoadedTorSettings load_tor_settings(const AppPaths& paths);

}  // namespace qeln::desktop
