// The application of a host that runs without a window (the launcher of browser tests, the
// benchmarks): no title to set, nobody to tell of events, nothing to clean up.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "src/host/app_handle.h"

namespace pavlet {

class HeadlessApp final : public AppHandle {
 public:
  explicit HeadlessApp(ServerState& state) : state_(state) {}

  ServerState& state() override { return state_; }
  Status<std::string> set_window_title(std::string_view, std::string_view) override {
    return Unit{};
  }
  Status<std::string> emit(std::string_view, std::string_view) override { return Unit{}; }
  void cleanup_before_exit() override {}
  void exit(int status) override { std::exit(status); }

 private:
  ServerState& state_;
};

}  // namespace pavlet
