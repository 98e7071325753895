#pragma once
// A stand-in for the desktop's command dispatcher: records every call and
// answers a few names the way the real commands would, some of them from
// another thread as the pool-run commands do.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "window/bridge.h"

namespace qeln::desktop::test {

struct RecordedCall {
  std::string name;
  std::string args_json;
};

class StubDispatcher {
 public:
  ~StubDispatcher();
  BridgeDispatch dispatch();
  std::vector<RecordedCall> calls() const;
  std::size_t count() const;
  // The onboarding answer's first_run_completed.
  void set_first_run_completed(bool done);

 private:
  bool handle(std::string_view name, std::string_view args, CommandReply reply);
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<std::thread> workers_;
  std::vector<CommandReply> held_;
  bool first_run_completed_ = false;
};

}  // namespace qeln::desktop::test
