/*
 * Builds the profile routes' bad-body reply, joining prefix and reader message in one text.
 */
#include "rpc/profile_bodies.h"

#include "rpc/replies.h"

namespace qeln {

std::string invalid_json_body(std::string_view reader_error) {
  std::string message = "invalid json: ";
  message.append(reader_error);
  return error_body(message);
}

}  // namespace qeln
