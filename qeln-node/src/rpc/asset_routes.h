#pragma once
// The dashboard files: page, style sheet and two scripts, built into the
// node and overridable by files on disk, read afresh on every request.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/replies.h"
#include "rpc/routes.h"

namespace qeln {

// The built-in copy of one dashboard file by its relative path
// ("ui/templates/index.html", "ui/static/app.js", "ui/static/style.css",
// "ui/static/qeln-explorer-core.js"); none for any other path.
std::optional<std::string_view> builtin_ui_asset(std::string_view relative_path);

// Status 200, the single content-type header of the kind, the body as given.
RpcResponse html_response(std::string body);
RpcResponse css_response(std::string body);
RpcResponse js_response(std::string body);

// The whole response for one file. Looked up in order: the development
// source folder (only when the build sets one), the relative path in the
// working directory (the data directory), the built-in copy. A disk file
// that is missing, unreadable or not UTF-8 is skipped. An empty kind takes
// the file's own kind; a path or kind outside the four files gives 404.
RpcResponse serve_ui_asset(std::string_view relative_path, std::string_view kind);

// The same with an explicit source folder (empty: none), for tests.
RpcResponse serve_ui_asset_from(std::string_view source_dir, std::string_view relative_path, std::string_view kind);

std::span<const Route> asset_routes();

}  // namespace qeln
