// The one wait of the tests for a state that other threads bring about: it polls until the state
// is there, and gives up only after a generous limit, so that a busy machine never makes a slow
// state look like a missing one. Nothing else the tests need comes with it, so the engine's tests
// use it too.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pavlet::testing {

// Polls `pred` until it holds or `limit` has passed; whether it held. A quick handshake is seen
// at once (the first polls only yield); a long wait sleeps between polls and leaves the cores to
// the threads it waits for. The limit is half the fixtures' watchdog minute, so that a state that
// never comes fails its test with the test's own message.
[[nodiscard]] inline bool eventually(
    const std::function<bool()>& pred,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int polls = 0; !pred(); ++polls) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (polls < 1000)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pavlet::testing
