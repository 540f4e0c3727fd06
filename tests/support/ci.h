// Tests that need data or a tool the machine may lack (the recorded editing traces, python3 with
// its websockets module) skip without them on a developer's machine. Under CI (CI=true) a skip
// would hide that the check never ran, so there they fail instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace pavlet::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace pavlet::testing

// Skips the test with `message`, or fails it under CI.
#define PAVLET_SKIP_OUTSIDE_CI(message)                                         \
  do {                                                                          \
    if (::pavlet::testing::under_ci()) GTEST_FAIL() << message << " (CI=true)"; \
    GTEST_SKIP() << message;                                                    \
  } while (0)
