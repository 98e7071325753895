#pragma once
// The page's command bridge, the parts that need no web view: the script that
// defines window.__QELN_DESKTOP__.core.invoke in the isolated world, the
// message it posts, the reply it expects, the per-load token, and which
// addresses the window may show.
//
// The bridge exists only in the isolated script world `bridge_world_name`,
// injected into the top frame of qeln://app/ pages; its message handler is
// registered in that world alone, so a page's own scripts (the packaged
// page's main world, the node's dashboard, any other page) cannot reach it.
// Each load of the packaged page gets a fresh token, and a call that does not
// carry the current one runs nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "commands/dispatcher.h"

namespace qeln::desktop {

inline constexpr std::string_view bridge_world_name = "qeln-desktop-bridge";
inline constexpr std::string_view bridge_handler_name = "qelnDesktopInvoke";

// Runs one page call: answers false when `name` is no command (the bridge
// then rejects with "Command {} not found"), else settles through reply.
using BridgeDispatch = std::function<bool(std::string_view name, std::string_view args_json, CommandReply reply)>;

// 32 random bytes as lowercase hex.
std::string new_bridge_token();

// The isolated world's start-of-document script for one load.
std::string bridge_script(std::string_view token);

struct BridgeCall {
  std::string token;
  std::string name;
  std::string args_json;  // the page's argument object as JSON text
};

// Reads a posted message: the JSON text of [token, name, args JSON text].
// None for anything else.
std::optional<BridgeCall> parse_bridge_message(std::string_view text);

// The reply text the bridge script unpacks: [true, value] or [false, error].
// json must be one JSON value (for a rejection, a JSON string).
std::string bridge_reply(bool ok, std::string_view json);

// The rejection for a name that is no command: the JSON string
// "Command {name} not found".
std::string command_not_found_json(std::string_view name);

// What the window does with a top-level navigation.
enum class Navigation {
  packaged_page,  // qeln://app/...: shown, with the bridge
  node_page,      // http on the node's RPC address (its dashboard): shown, no bridge
  blank,          // about:blank: shown
  system_browser, // https://..., or http to another loopback address: handed to the system browser, not shown
  refused,        // anything else
};
// node_address is the node's RPC address as host:port ("127.0.0.1:28332",
// "[::1]:28332"); only an http address with that host and port (80 when it
// names none) is the node's page. Without one no page is.
Navigation classify_navigation(std::string_view uri, std::string_view node_address = {});

// An https address with a host and no user part: what may be opened from an
// address the desktop was given (the update's download).
bool is_https_address(std::string_view uri);

}  // namespace qeln::desktop
