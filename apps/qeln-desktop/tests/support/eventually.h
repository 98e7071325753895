#pragma once
// The desktop tests' one wait: a condition checked until it holds or a limit
// passes.

#include <chrono>
#include <thread>

namespace qeln::desktop::test {

inline void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Checks pred, running `pause` between checks (a short sleep; a test that
// drives an event loop runs the loop instead), until pred holds or `limit`
// has passed; answers pred().
template <class Pred, class Pause = void (*)()>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30), Pause pause = pause_briefly) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    pause();
  }
  return true;
}

}  // namespace qeln::desktop::test
