#pragma once
// The source revision a program was built from, for version texts, start-up
// log lines and reports of both programs.

#include <string_view>

namespace qeln {

// Seven lowercase hex digits of the checkout's commit ("0000000" when the
// build had no git checkout). Fixed when the program is built.
std::string_view source_revision();

}  // namespace qeln
