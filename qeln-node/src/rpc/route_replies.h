#pragma once
// Reply pieces shared by the wallet, mining, transfer, profile and admin
// route families.

#include <string>
#include <string_view>

#include "ledger/json_record.h"
#include "rpc/routes.h"

namespace qeln {

// {"error":"<error>","details":"<details>"}.
std::string error_details_body(std::string_view error, std::string_view details);
// {"error":"<error>","message":"<message>"}: the profile routes' errors with
// a text for people.
std::string error_message_body(std::string_view error, std::string_view message);

// An empty reply text with room for any reply that carries a secret, so
// the secret is written into one buffer that never moves (the reply writer
// wipes it once it is sent).
std::string secret_reply_buffer();

// A reply record that carries a secret, written into such a buffer.
template <class Record>
std::string secret_reply_text(const Record& record, json::Style style = json::Style::compact) {
  std::string out = secret_reply_buffer();
  json::append(out, record, style);
  return out;
}

// Status 200 with the text as body and `Cache-Control: no-store`: for
// replies that carry a private key, a phrase or a session token. The reply
// writer wipes such a reply after sending it (replies.h, carries_secret).
RouteReply no_store_reply(std::string body);

// Whether the client address text (as the server writes it) is a loopback
// address: 127.0.0.0/8 or ::1.
bool is_loopback_client(std::string_view client_ip);

}  // namespace qeln
