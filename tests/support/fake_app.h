// An application without a window that records what the host runtime asks of it, for the tests
// of the runtime and of the desktop shell's setup step.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/app_handle.h"

namespace pavlet::testing {

// Records every call; `on_cleanup` and `on_exit` let a test look at the process as it ends.
class FakeApp final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  explicit FakeApp(ServerState& state) : state_(state) {}

  ServerState& state() override { return state_; }
  Status<std::string> set_window_title(std::string_view window, std::string_view title) override {
    std::lock_guard lock(mu_);
    titles_.push_back(std::string(window) + ": " + std::string(title));
    return Unit{};
  }
  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(name), std::string(payload)});
    return Unit{};
  }
  void cleanup_before_exit() override {
    if (on_cleanup) on_cleanup();
    std::lock_guard lock(mu_);
    ++cleanups_;
  }
  void exit(int status) override {
    if (on_exit) on_exit(status);
    std::lock_guard lock(mu_);
    exits_.push_back(status);
  }

  // "<window>: <title>" per call.
  std::vector<std::string> titles() {
    std::lock_guard lock(mu_);
    return titles_;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int cleanups() {
    std::lock_guard lock(mu_);
    return cleanups_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  std::function<void()> on_cleanup;
  std::function<void(int)> on_exit;

 private:
  ServerState& state_;
  std::mutex mu_;
  std::vector<std::string> titles_;
  std::vector<Event> events_;
  int cleanups_ = 0;
  std::vector<int> exits_;
};

}  // namespace pavlet::testing
