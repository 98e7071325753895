// The packaged page: every file of apps/web-dist is in the table and unpacks
// to its bytes on disk; addresses map to table paths by path alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "window/assets.h"

namespace qeln::desktop {
namespace {

// Checks the packed page table against the files under QELN_WEB_DIST_DIR, then tries lookups,
// damaged data, address mapping and content types on fixed cases. A lookup gives a pointer that is
// null for an unknown path, so tests assert it before they unpack. Files are read in binary mode,
// so they compare byte for byte with unpacked data.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PackagedAssets, EveryPageFileUnpacksToItsBytes) {
  const std::filesystem::path root = QELN_WEB_DIST_DIR;
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto rel = entry.path().lexically_relative(root).generic_string();
    // These exclusions must match what packaging leaves out, or the count at the end differs. The
    // two package files are skipped only at the root: sub/package.json would still be expected in
    // the table.
    if (rel.starts_with("node_modules/") || rel.starts_with("tests/") || rel.starts_with("test/") ||
        rel.starts_with(".") || rel.find("/.") != std::string::npos || rel == "package.json" ||
        rel == "package-lock.json")
      continue;
    ++on_disk;
    const auto* asset = find_packaged_asset("/" + rel);
    ASSERT_NE(asset, nullptr) << rel;
    auto bytes = unpack_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_file(entry.path())) << rel;
    // The 16 spare bytes allow for tiny files, which can grow when compressed: a 10-byte file may
    // take up to 26.
    EXPECT_LE(asset->packed.size(), asset->size + 16) << rel;  // stored compressed
  }
  // The loop proves that files on disk are in the table; equal counts then rule out extra entries,
  // such as one for a deleted file.
  EXPECT_EQ(packaged_assets().size(), on_disk);
  EXPECT_NE(find_packaged_asset("/index.html"), nullptr);
}

TEST(PackagedAssets, LookupIsExact) {
  // "/" finds nothing: lookup has no default document and does not fold case.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/missing.js"})
    EXPECT_EQ(find_packaged_asset(path), nullptr) << path;
}

TEST(PackagedAssets, DamagedStreamIsAnError) {
  const auto* real = find_packaged_asset("/index.html");
  ASSERT_NE(real, nullptr);
  PackagedAsset cut = *real;
  cut.packed = cut.packed.first(cut.packed.size() / 2);
  EXPECT_FALSE(unpack_asset(cut));
  PackagedAsset wrong_size = *real;
  // The stream is intact here, so only a check of the unpacked length against size can fail.
  wrong_size.size += 1;
  EXPECT_FALSE(unpack_asset(wrong_size));
}

TEST(PackagedAssets, AddressToPath) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"qeln://app/index.html", "/index.html"},
      {"qeln://app/index.html?view=settings", "/index.html"},
      {"qeln://app/index.html#top", "/index.html"},
      {"qeln://app/index.html?view=settings#x", "/index.html"},
      {"qeln://app/./index.html", "/index.html"},
      {"qeln://app/sub/../app.js", "/app.js"},
      {"qeln://app//style.css", "/style.css"},
      {"qeln://app/", "/"},
      {"qeln://app/../etc/passwd", std::nullopt},
      {"qeln://other/index.html", std::nullopt},
      {"http://127.0.0.1:28332/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  // Mapping does not ask whether the file exists: "/" is a valid result although lookup rejects
  // it. Dot segments are resolved first, so sub/../app.js gives /app.js, while a path climbing
  // above the root gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(packaged_path_of_uri(c.uri), c.path) << c.uri;
}

TEST(PackagedAssets, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/html", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/x.bin", "application/octet-stream"},
  };
  // "/html" has no dot and "/.js" has nothing before it, so neither counts as having an extension.
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace qeln::desktop
