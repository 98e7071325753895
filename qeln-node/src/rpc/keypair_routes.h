#pragma once
// A fresh key pair and its address, handed out and forgotten: nothing is
// written, logged or kept in a session.

#include <string>

namespace qeln {

// The multi-line object private_key, public_key, address.
std::string handle_create_wallet();

}  // namespace qeln
