#include "window/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace qeln::desktop {

const PackagedAsset* find_packaged_asset(std::string_view path) {
  const auto table = packaged_assets();
  // The binary search relies on the table being sorted by the same string_view order. lower_bound
  // gives the first entry not less than path, which may be a different file, hence the equality
  // check.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const PackagedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> unpack_asset(const PackagedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  // An empty output buffer is fine for Brotli as long as the stream is empty too.
  const auto result = BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // size went in as the buffer's capacity and came back as the bytes written, so a stream that
  // ends short of the recorded size is caught as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::unexpected("packaged file " + std::string(asset.path) + " is damaged");
  return out;
}

std::optional<std::string> packaged_path_of_uri(std::string_view uri) {
  constexpr std::string_view prefix = "qeln://app/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size() - 1);  // keeps the leading "/"
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string_view> segments;
  std::size_t pos = 1;
  // The bound is <= so that a trailing slash gives one last empty segment, which is kept, while
  // empty segments in the middle are dropped: "/a//b/" becomes "/a/b/".
  while (pos <= rest.size()) {
    std::size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view seg = rest.substr(pos, end - pos);
    if (seg == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (seg != "." && !(seg.empty() && end != rest.size())) {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string path;
  for (const auto seg : segments) {
    path += '/';
    path += seg;
  }
  return path.empty() ? std::string("/") : path;
}

std::string_view content_type_for_path(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name must be longer than the extension, so a file called just ".js" gets the fallback
  // type.
  for (const auto& t : types)
    if (name.size() > t.ext.size() && name.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace qeln::desktop
