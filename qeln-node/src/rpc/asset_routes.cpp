/*
 * Answers GET requests for the dashboard page, its style sheet and its scripts. The route table's
 * handlers ignore the request and pass a fixed path and kind to serve_ui_asset, which adds the
 * build's source folder and calls serve_ui_asset_from. That function stops at the first copy it
 * can read, and the kind then picks the response builder, all three of which end in
 * typed_response. The tables are constant and nothing is kept between calls, so an edited disk
 * file shows at the next request.
 */
#include "rpc/asset_routes.h"

#include <boost/beast/http/field.hpp>

#include <array>
#include <filesystem>

#include "ledger/files.h"
#include "ledger/panic.h"

namespace qeln {
namespace {

struct UiFile {
  std::string_view relative_path;
  std::string_view kind;
};

constexpr std::array<UiFile, 4> kUiFiles = {{
    {"ui/templates/index.html", "html"},
    {"ui/static/style.css", "css"},
    {"ui/static/app.js", "js"},
    {"ui/static/qeln-explorer-core.js", "js"},
}};

// Only development builds name a source folder: a path fixed at build time
// would otherwise let whoever can write there replace the page of every
// installed node.
#ifdef QELN_UI_SOURCE_DIR
constexpr std::string_view kUiSourceDir = QELN_UI_SOURCE_DIR;
#else
// Stays empty, which makes serve_ui_asset_from skip its first lookup.
constexpr std::string_view kUiSourceDir;
#endif

// Setting a header can throw; that ends in panic with the caller's text instead of reaching the
// route handler as an exception.
RpcResponse typed_response(std::string body, const char* content_type, const char* failure) {
  // Beast writes the HTTP version as major * 10 + minor, so 11 is HTTP/1.1.
  RpcResponse response{http::status::ok, 11};
  try {
    response.set(http::field::content_type, content_type);
  } catch (const std::exception&) {
    panic(failure);
  }
  response.body() = std::move(body);
  return response;
}

// Drops the read error, so the caller simply tries its next source. Only success is tested, not
// length: an empty text still counts as a copy.
std::optional<std::string> read_disk_copy(const std::filesystem::path& path) {
  auto text = read_file_utf8(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The match is exact and case-sensitive: "css" is served, "CSS" gets the 404 and the body is
// discarded.
RpcResponse reply_by_kind(std::string_view kind, std::string body) {
  if (kind == "html") return html_response(std::move(body));
  if (kind == "css") return css_response(std::move(body));
  if (kind == "js") return js_response(std::move(body));
  return not_found_response();
}

}  // namespace

RpcResponse html_response(std::string body) {
  return typed_response(std::move(body), "text/html; charset=utf-8", "HTML response oluşturulamadı");
}

RpcResponse css_response(std::string body) {
  return typed_response(std::move(body), "text/css; charset=utf-8", "CSS response oluşturulamadı");
}

RpcResponse js_response(std::string body) {
  return typed_response(std::move(body), "application/javascript; charset=utf-8", "JS response oluşturulamadı");
}

RpcResponse serve_ui_asset_from(std::string_view source_dir, std::string_view relative_path, std::string_view kind) {
  const std::filesystem::path relative{std::string(relative_path)};
  if (!source_dir.empty()) {
    if (auto text = read_disk_copy(std::filesystem::path(std::string(source_dir)) / relative)) {
      return reply_by_kind(kind, std::move(*text));
    }
  }
  if (auto text = read_disk_copy(relative)) return reply_by_kind(kind, std::move(*text));

  for (const UiFile& file : kUiFiles) {
    if (file.relative_path != relative_path) continue;
    const std::optional<std::string_view> builtin = builtin_ui_asset(relative_path);
    if (!builtin) break;
    // With an empty kind, "ui/static/app.js" takes "js" from its table row. The text is copied
    // because the response owns its body.
    return reply_by_kind(kind.empty() ? file.kind : kind, std::string(*builtin));
  }
  return not_found_response();
}

RpcResponse serve_ui_asset(std::string_view relative_path, std::string_view kind) {
  return serve_ui_asset_from(kUiSourceDir, relative_path, kind);
}

namespace {

RouteReply serve_page(RouteInput&) { return serve_ui_asset("ui/templates/index.html", "html"); }

// Matching is exact, so "/dashboard" and "/dashboard/" each need a row. A new row also needs the
// array size raised.
const std::array<Route, 6> kAssetRoutes = {{
    {.method = http::verb::get, .path = "/", .match = RouteMatch::exact, .handler = serve_page},
    {.method = http::verb::get, .path = "/dashboard", .match = RouteMatch::exact, .handler = serve_page},
    {.method = http::verb::get, .path = "/dashboard/", .match = RouteMatch::exact, .handler = serve_page},
    {.method = http::verb::get, .path = "/static/app.js", .match = RouteMatch::exact,
     .handler = [](RouteInput&) -> RouteReply { return serve_ui_asset("ui/static/app.js", "js"); }},
    {.method = http::verb::get, .path = "/static/style.css", .match = RouteMatch::exact,
     .handler = [](RouteInput&) -> RouteReply { return serve_ui_asset("ui/static/style.css", "css"); }},
    {.method = http::verb::get, .path = "/static/qeln-explorer-core.js", .match = RouteMatch::exact,
     .handler = [](RouteInput&) -> RouteReply { return serve_ui_asset("ui/static/qeln-explorer-core.js", "js"); }},
}};

}  // namespace

// The span views an array of static lifetime, so callers may keep it.
std::span<const Route> asset_routes() { return kAssetRoutes; }

}  // namespace qeln
