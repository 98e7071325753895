#pragma once
// A panic is a condition the code treats as impossible, or a start-up failure
// that must end the program. It travels as an exception to the top of its
// thread, task or blocking job, where the crash hook records it together
// with the place that raised it.

#include <source_location>
#include <stdexcept>
#include <string>

namespace qeln {

class Panic : public std::runtime_error {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current())
      : std::runtime_error(std::move(message)), where_(where) {}
  // Where the panic was raised (the caller of panic(), or the throw).
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

}  // namespace qeln
