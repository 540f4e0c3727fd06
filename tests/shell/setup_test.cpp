/*
 * Runs the start-up of the program against a temporary home and loopback servers, then checks the
 * paths, the log, the printed addresses and the office that gets opened. setup_app returns before
 * the host is up, so the tests wait on state.host_state for the result of the start-up task. They
 * then stop the host and shut the runtime down, in that order, while the objects the tasks use
 * still exist. The last test leaves setup_app out and drives the address announcer directly by
 * setting and clearing host_state.
 */
#include "src/shell/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "src/async/kit.h"
#include "src/host/host.h"
#include "tests/support/fake_app.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// A user's home with the program built in <home>/app/bin beside its web root.
struct Machine {
  TempDir home;
  // Guards `printed`, which the print callback may fill from a runtime thread while the test
  // thread polls lines().
  std::mutex mu;
  std::vector<std::string> printed;

  // Creates the web root beside the executable's path, but not the executable itself. The print
  // callback holds `this`, so a Machine has to outlive the tasks started with these inputs; the
  // tests declare it before the runtime.
  SetupInputs inputs(std::vector<std::string> args) {
    fs::create_directories(home / "app/bin/pavlet-web");
    SetupInputs in;
    in.args = std::move(args);
    const std::string h = home.path().string();
    // Only HOME is answered and the account lookup gives nothing, so the settings of the user
    // running the tests cannot reach the result.
    in.env = UserEnvironment{[h](std::string_view name) -> std::optional<std::string> {
                               if (name == "HOME") return h;
                               return std::nullopt;
                             },
                             [] { return std::nullopt; }};
    in.executable = home / "app/bin/pavlet";
    in.print = [this](const std::string& line) {
      std::lock_guard lock(mu);
      printed.push_back(line);
    };
    return in;
  }
  // Returns a copy taken under the lock, so the caller can loop over it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return printed;
  }
};

HostOptions loopback_host() {
  HostOptions options;
  // Port 0 lets the system pick a free port, which keeps parallel runs from colliding. The real
  // port is then read from the HostContext.
  options.http_port = 0;
  options.ws_port = 0;
  options.bind_address = boost::asio::ip::address_v4::loopback();
  return options;
}

// Waits (generously) for the host servers the start-up task starts.
std::optional<HostContext> wait_for_host(rt::Runtime& runtime, ServerState& state) {
  // A timeout turns into nullopt, so callers assert has_value() before they read the context.
  auto got = runtime.block_on([&]() { return rt::timeout(60s, state.host_state.wait_value()); });
  return got.ok() ? *got : std::nullopt;
}

// The servers stop first and the office is reset afterwards under its write lock. Both steps run
// on the runtime, so this has to come before runtime.shutdown().
void stop_host(rt::Runtime& runtime, ServerState& state) {
  (void)runtime.block_on([&]() -> boost::asio::awaitable<void> {
    (void)co_await stop_host_servers(state, kStopLimit);
    auto open = co_await state.office.write();
    open->reset();
  });
}

TEST(Setup, LogsSetsThePathsAndOpensTheFirstOfficeWithoutWaiting) {
  Machine m;
  ServerState state(loopback_host());
  auto app = std::make_shared<testing::FakeApp>(state);
  rt::Runtime runtime;
  const fs::path office = m.home / "offices/first";
  fs::create_directories(office);

  // The office is a bare argument after a flag, so this also shows that "-v" is not taken for the
  // office.
  ASSERT_TRUE(setup_app(app, runtime, m.inputs({"pavlet", "-v", office.string()})).ok());
  // Read before any wait: the paths have to be in place when setup_app returns, not when the host
  // comes up.
  const AppPaths* paths = state.app_paths();
  ASSERT_NE(paths, nullptr) << "the paths are set before setup returns";
  const fs::path data = m.home / ".local/share/zz.pavlet.desktop";
  EXPECT_EQ(paths->data_dir, data);
  EXPECT_EQ(paths->register_path, data / "offices.json");
  EXPECT_EQ(paths->web_root, m.home / "app/bin/pavlet-web");

  // The command-line office is a directory that is no office yet: refused, then the data
  // directory is adopted as the default office.
  const auto host = wait_for_host(runtime, state);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->office_dir, data);
  const std::string log = slurp(m.home / ".local/state/zz.pavlet.desktop/logs/Pavlet.log");
  EXPECT_NE(log.find("[app_lib::office_runtime][ERROR] --office " + office.string() + " refused"),
            std::string::npos)
      << log;

  const std::regex open_line(R"(Open http://[\d.]+:(\d+)/ in a browser on this network)");
  // The host context can be visible before its address has been printed, so the output is polled
  // instead of read once.
  ASSERT_TRUE(testing::eventually([&] { return !m.lines().empty(); }));
  const auto printed = m.lines();
  ASSERT_FALSE(printed.empty());
  for (const auto& line : printed) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, open_line)) << line;
    // The line has to carry the port the system chose, not the 0 that was asked for.
    EXPECT_EQ(std::stoi(match[1]), host->http_port) << line;
  }
  EXPECT_TRUE(app->exits().empty()) << "nothing here ends the process";
  stop_host(runtime, state);
  runtime.shutdown();
}

TEST(Setup, PathsAlreadySetAreKept) {
  Machine m;
  ServerState state(loopback_host());
  const TempDir earlier;
  // The setter reports true when it takes the paths. These differ from what the Machine's home
  // would give, so an overwrite by setup_app would show in the checks below.
  ASSERT_TRUE(state.set_app_paths(AppPaths::for_data_dir(earlier.path(), "/srv/web")));
  auto app = std::make_shared<testing::FakeApp>(state);
  rt::Runtime runtime;
  ASSERT_TRUE(setup_app(app, runtime, m.inputs({"pavlet"})).ok());
  EXPECT_EQ(state.app_paths()->data_dir, earlier.path());
  EXPECT_EQ(state.app_paths()->web_root, fs::path("/srv/web"));
  const auto host = wait_for_host(runtime, state);
  ASSERT_TRUE(host.has_value());
  // Without an office on the command line, the host opens the data directory that was set earlier.
  EXPECT_EQ(host->office_dir, earlier.path());
  stop_host(runtime, state);
  runtime.shutdown();
}

TEST(Setup, FailsWhenTheLogCannotBeOpened) {
  Machine m;
  // A plain file in the place of a parent directory makes creating the log directory fail whatever
  // rights the test runs with.
  put_file(m.home / ".local", "a file where the state directory should be");
  ServerState state(loopback_host());
  auto app = std::make_shared<testing::FakeApp>(state);
  rt::Runtime runtime;
  const auto done = setup_app(app, runtime, m.inputs({"pavlet"}));
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find(".local/state/zz.pavlet.desktop/logs"), std::string::npos)
      << done.error();
  // The paths stay unset because opening the log comes before setting them, and its failure ends
  // setup_app.
  EXPECT_EQ(state.app_paths(), nullptr) << "nothing else is done";
  runtime.shutdown();
}

TEST(HostAddresses, OneLinePerAddressEachTimeAHostStarts) {
  ServerState state(loopback_host());
  rt::Runtime runtime;
  // Covers both `printed` and `addresses`, which the announcer's callbacks share with the test
  // thread.
  std::mutex mu;
  std::vector<std::string> printed;
  std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.5"};
  // The announcer keeps waiting for further hosts and holds references to these locals. They are
  // declared after the runtime and would be destroyed before it, so the shutdown() at the end of
  // the test has to stay.
  runtime.spawn_detached([&]() {
    return announce_host_addresses(
        state,
        [&] {
          std::lock_guard lock(mu);
          return addresses;
        },
        [&](const std::string& line) {
          std::lock_guard lock(mu);
          printed.push_back(line);
        });
  });
  auto lines = [&] {
    std::lock_guard lock(mu);
    return printed;
  };
  HostContext ctx;
  ctx.office_id = "k3x9q2m7p0";
  ctx.http_port = 3883;
  state.host_state.set(ctx);
  ASSERT_TRUE(testing::eventually([&] { return lines().size() == 2; }));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Open http://192.168.1.20:3883/ in a browser on this network",
                                      "Open http://10.0.0.5:3883/ in a browser on this network"}));

  // The next host, on another port, after a stop; without a LAN address, the loopback one.
  {
    // The address list is asked for again at each host start, so it has to be emptied before the
    // next context is set.
    std::lock_guard lock(mu);
    addresses.clear();
  }
  // Clearing stands for the stop between two hosts. The next set() adds one line for the loopback
  // fallback, taking the count from 2 to 3.
  state.host_state.clear();
  ctx.http_port = 40001;
  state.host_state.set(ctx);
  ASSERT_TRUE(testing::eventually([&] { return lines().size() == 3; }));
  EXPECT_EQ(lines().back(), "Open http://127.0.0.1:40001/ in a browser on this network");
  runtime.shutdown();
}

}  // namespace
}  // namespace pavlet
