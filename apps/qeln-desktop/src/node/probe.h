#pragma once
// Two small blocking HTTP/1.1 GETs to the node's RPC address over plain TCP:
// the readiness probe and the body reader. Connect, write and read each have
// 2-second limits; replies are capped in size. No lock is needed or taken.

#include <optional>
#include <string>
#include <string_view>

namespace qeln::desktop {

enum class ProbeOutcome {
  no_listener,  // nothing accepted the connection
  node,         // "HTTP/1.x 200" and the body is the node's status object
  other,        // something answers on the port, but not as a QELN node
  silent,       // something took the connection but gave no whole reply within the time-outs
};

// ProbeOutcome::other: no node can be started on the address until the
// port is free.
std::string port_held_text(std::string_view addr);
// ProbeOutcome::silent: a node busy past the probe's time-outs looks so too.
std::string port_silent_text(std::string_view addr);

// GET /api/status on addr.
ProbeOutcome probe_node_rpc(std::string_view addr);

// True when a QELN node answers on addr.
inline bool node_answers(std::string_view addr) { return probe_node_rpc(addr) == ProbeOutcome::node; }

// The body of GET path (the text after the first blank line); none on any
// failure or a reply without one. The status line is not looked at.
std::optional<std::string> http_get_node(std::string_view addr, std::string_view path);

// True for "HTTP/1.0 200 ..." / "HTTP/1.1 200 ..." as the reply's first line.
bool is_ok_status_line(std::string_view reply);

// True when body is the node's /api/status object: "height" and "tip_hash",
// or the single "error" member a node with an unloadable chain answers.
bool is_node_status_body(std::string_view body);

}  // namespace qeln::desktop
