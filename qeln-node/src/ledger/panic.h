#pragma once
// A panic is a condition the code treats as impossible, or a start-up failure
// that must end the program. It travels as an exception to the top of its
// thread, task or blocking job, where the crash hook records it.

#include <stdexcept>
#include <string>

namespace qeln {

class Panic : public std::runtime_error {
 public:
  explicit Panic(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] void panic(std::string message);

}  // namespace qeln
