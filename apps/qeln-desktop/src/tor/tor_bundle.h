#pragma once
// A Tor bundle named by the settings: downloaded over HTTPS (certificate
// checks, size cap, deadline), held in memory until its SHA-256 matches the
// pinned one, unpacked into a staging folder (no "..", no absolute paths, no
// links, only files and folders), then moved into place with a record of the
// digests. Its program is checked against that record before every start.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "tor/tor_settings.h"

namespace qeln::desktop {

// <tor folder>/bundle, and the record <tor folder>/bundle.sha256.
std::filesystem::path bundle_dir(const std::filesystem::path& tor_base);
std::filesystem::path bundle_record_path(const std::filesystem::path& tor_base);

// The installed program when the record names the pinned archive digest and
// the program's digest is still the recorded one; else why not.
Result<std::filesystem::path> verified_bundle_program(const std::filesystem::path& tor_base, const TorSettings& settings);

// Downloads and installs the bundle, replacing an installed one; the program
// path. Errors: "could not create {}: {}", "download failed: {}", "download
// read failed: {}", "checksum mismatch: expected {}, got {} — refusing to use
// this download", "extraction failed: {}", "{} not found after extraction",
// "could not install the Tor bundle: {}". A download that fails or does not
// match leaves nothing on disk; neither does a failed extraction.
Result<std::filesystem::path> install_tor_bundle(const std::filesystem::path& tor_base, const TorSettings& settings);

// Unpacks a gzip-compressed tar archive held in memory into dest (which must
// exist). Refuses the whole archive at the first entry that is absolute,
// holds a ".." step, is a link, a device or anything but a file or folder,
// or when the files together pass max_total bytes. Set-id bits and write
// bits for others are dropped. Error texts are the reason alone.
Status unpack_tar_gz(std::string_view archive, const std::filesystem::path& dest, std::size_t max_total);

// The lowercase hex SHA-256 of a file's bytes.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace qeln::desktop
