// A second launch's office, judged where that launch was started.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/shell/second_instance.h"
#include "tests/support/host_fixture.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// The payload comes from the launch's arguments and its directory alone, so the test keeps two
// directories apart and fills each with a name the other lacks.
TEST(SecondInstanceTest, TheOfficeIsJudgedInTheLaunchsOwnDirectory) {
  TempDir here;   // the running instance's working directory
  TempDir there;  // the second launch's
  fs::create_directories(here / "only-here");
  fs::create_directories(there / "club");
  // With `here` as the process directory, resolving a relative argument against the process would
  // find "only-here" and miss "club", failing two rows below.
  InDirectory cwd(here.path());
  const std::string t = there.path().string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> office;
  };
  // A relative office is joined to the launch directory as text, so "./club" keeps its dot. A bare
  // argument has to name a directory, while the value of --office is passed on even when it is
  // missing. A trailing --office without a value offers nothing.
  const Case cases[] = {
      {{"pavlet"}, std::nullopt},
      {{"pavlet", "club"}, t + "/club"},
      {{"pavlet", "./club"}, t + "/./club"},
      // Names a directory only where the first instance runs: nothing is offered.
      {{"pavlet", "only-here"}, std::nullopt},
      {{"pavlet", (there / "club").string()}, t + "/club"},
      {{"pavlet", "--office", "missing"}, t + "/missing"},
      {{"pavlet", "--office=/abs/x"}, "/abs/x"},
      {{"pavlet", "-v", "club"}, t + "/club"},
      {{"pavlet", "--office"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = office_request_payload(c.args, there.path());
    if (!c.office) {
      EXPECT_FALSE(payload.has_value()) << c.args.back();
      continue;
    }
    ASSERT_TRUE(payload.has_value()) << c.args.back();
    // The payload is JSON text, so the expected path is quoted and escaped the same way before
    // comparing.
    EXPECT_EQ(*payload, json::compact(json::Value(*c.office))) << c.args.back();
  }
}

TEST(SecondInstanceTest, RaisesTheWindowThenOffersTheOffice) {
  TempDir there;
  fs::create_directories(there / "club");
  ServerState state;
  FakeApp app(state);
  std::vector<std::string> steps;
  const WindowRaise raise{[&] { steps.push_back("unminimize"); }, [&] { steps.push_back("show"); },
                          [&] { steps.push_back("focus"); }};
  handle_second_instance(app, raise, std::vector<std::string>{"pavlet"}, there.path());
  EXPECT_EQ(steps, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(app.events().empty());

  // A WindowRaise without callbacks has to be tolerated, and the office is still offered. The
  // first launch emitted nothing, so exactly one event is expected.
  handle_second_instance(app, WindowRaise{}, std::vector<std::string>{"pavlet", "club"},
                         there.path());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, kOfficeRequestedEvent);
  EXPECT_EQ(app.events()[0].payload, json::compact(json::Value((there / "club").string())));
}

}  // namespace
}  // namespace pavlet::testing
