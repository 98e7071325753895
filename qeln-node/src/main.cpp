#include <fmt/core.h>

int main() {
  fmt::print("qeln-node 0.4.5\n");
  return 0;
}
