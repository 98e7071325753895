# cmake -DUI_DIR=<folder> -DUI_FILES=<a;b;...> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes a C++ source holding each file's bytes verbatim and the lookup
# builtin_ui_asset("ui/<relative path>"). The output is rewritten only when
# its text changes, so an unchanged build does not recompile it.
set(body "")
set(table "")
set(index 0)
foreach(rel ${UI_FILES})
  file(READ "${UI_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 32 bytes to keep the source readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "constexpr unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND table "    {\"ui/${rel}\", reinterpret_cast<const char*>(kFile${index}), ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from qeln-node/ui by embed.cmake; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>

namespace qeln {
namespace {

${body}struct EmbeddedFile {
  std::string_view relative_path;
  const char* data;
  std::size_t size;
};

const EmbeddedFile kFiles[] = {
${table}};

}  // namespace

std::optional<std::string_view> builtin_ui_asset(std::string_view relative_path) {
  for (const EmbeddedFile& f : kFiles) {
    if (f.relative_path == relative_path) return std::string_view(f.data, f.size);
  }
  return std::nullopt;
}

}  // namespace qeln
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
