// Build tool: packs the page files into a C++ source file, each file
// Brotli-compressed, as the table that assets.cpp serves from.
//   qeln-desktop-pack-assets <out.cpp> <root> <file>...
// Every file must lie under root; its key is "/" and its path below root.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string key;
  std::string raw;
  std::string packed;
};

bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& raw, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = 64;  // empty input
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// A C++ string literal of the key; keys are plain relative paths, but quote
// anything unusual rather than trust it.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <out.cpp> <root> <file>...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out_path = argv[1];
  const auto root = std::filesystem::weakly_canonical(argv[2]);
  std::vector<Entry> entries;
  for (int i = 3; i < argc; ++i) {
    const auto file = std::filesystem::weakly_canonical(argv[i]);
    const auto rel = file.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      std::fprintf(stderr, "%s lies outside %s\n", file.c_str(), root.c_str());
      return 1;
    }
    Entry e;
    e.key = "/" + rel.generic_string();
    if (!read_file(file, e.raw)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    if (!compress(e.raw, e.packed)) {
      std::fprintf(stderr, "cannot compress %s\n", file.c_str());
      return 1;
    }
    entries.push_back(std::move(e));
  }
  // Sorted by key: the lookup is a binary search.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream src;
  src << "// Generated at build time from apps/web-dist; do not edit.\n"
         "#include \"window/assets.h\"\n\n"
         "namespace qeln::desktop {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "const unsigned char packed_" << i << "[] = {";
    for (std::size_t j = 0; j < entries[i].packed.size(); ++j) {
      if (j % 20 == 0) src << "\n ";
      src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(entries[i].packed[j])) << ',';
    }
    src << "\n};\n";
  }
  src << "const PackagedAsset table[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    src << "  {" << literal(entries[i].key) << ", {packed_" << i << ", sizeof packed_" << i << "}, "
        << entries[i].raw.size() << "},\n";
  if (entries.empty()) src << "  {\"\", {}, 0},\n";
  src << "};\n}  // namespace\n\n"
         "std::span<const PackagedAsset> packaged_assets() {\n"
         "  return std::span<const PackagedAsset>(table, "
      << entries.size() << ");\n}\n\n}  // namespace qeln::desktop\n";

  // Rewrite only on change, so an unchanged page does not relink the program.
  std::string old;
  if (read_file(out_path, old) && old == src.str()) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << src.str();
  return out ? 0 : 1;
}
