#pragma once
// The packaged page: every file of apps/web-dist, Brotli-compressed at build
// time and compiled into the program. Served from qeln://app/ by path alone.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qeln::desktop {

struct PackagedAsset {
  std::string_view path;                 // "/" and the path below apps/web-dist
  std::span<const unsigned char> packed;  // Brotli stream
  std::size_t size;                      // bytes once decompressed
};

// The table, sorted by path (generated at build time).
std::span<const PackagedAsset> packaged_assets();

// The entry for a path ("/index.html"), or nullptr.
const PackagedAsset* find_packaged_asset(std::string_view path);

// Decompresses one entry; fails with a text when the stream is damaged or
// does not give the recorded size.
std::expected<std::string, std::string> unpack_asset(const PackagedAsset& asset);

// The path of a qeln://app/ address with its query and fragment dropped and
// "." segments resolved ("qeln://app/./index.html?view=settings" gives
// "/index.html"); none for any other scheme or host, or a path that climbs
// out of the root.
std::optional<std::string> packaged_path_of_uri(std::string_view uri);

// The Content-Type for a file name by its extension.
std::string_view content_type_for_path(std::string_view path);

}  // namespace qeln::desktop
