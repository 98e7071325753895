// qeln-desktop: the program entry. The program itself is window/program.h.

#include <exception>

#include "runtime/exit.h"
#include "runtime/panic_hook.h"
#include "window/program.h"

int main() {
  try {
    qeln::desktop::desktop_main();
  } catch (...) {
    qeln::report_exception(std::current_exception());
    qeln::exit_process_now(101);
  }
}
