// The host tests' fixture: a host state on loopback with ports the system chooses, a data
// directory, a web root and offices in a temporary directory, an application and an announcer
// that record what the runtime asks of them, and a second process that holds a file lock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/host/announcer.h"
#include "src/host/app_handle.h"
#include "src/host/host.h"
#include "src/host/office_runtime.h"
#include "src/host/server_state.h"
#include "src/office/office.h"
#include "src/office/office_register.h"
#include "tests/support/fake_app.h"
#include "tests/support/http_test_support.h"
#include "tests/support/room_test_support.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {

using namespace std::chrono_literals;

// Records announcements and withdrawals, with whether the host-state channel held a context at
// that moment (the host publishes only after announcing).
class FakeAnnouncer final : public Announcer {
 public:
  struct Call {
    std::string what;  // "announce" or "withdraw"
    Announcement announcement;
    bool published = false;
  };

  void watch(const ServerState* state) { state_ = state; }

  void announce(const Announcement& a) override { record("announce", a); }
  void withdraw() override { record("withdraw", {}); }
  std::vector<DiscoveredHost> discover() override { return {}; }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string what, Announcement a) {
    const bool published = state_ != nullptr && state_->host_state.get().has_value();
    std::lock_guard lock(mu_);
    calls_.push_back(Call{std::move(what), std::move(a), published});
  }
  const ServerState* state_ = nullptr;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Another process that holds the exclusive advisory lock of `file` (through flock(1)) until it
// is destroyed.
class LockingProcess {
 public:
  explicit LockingProcess(const std::filesystem::path& file) {
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // Says "held" once it has the lock, then keeps it until its input ends.
      ::execlp("flock", "flock", "-x", file.c_str(), "sh", "-c", "echo held; exec cat >/dev/null",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    char buf[8] = {};
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    held_ = n >= 4 && std::string_view(buf, 4) == "held";
    if (!held_) ADD_FAILURE() << "flock(1) did not take the lock";
  }
  ~LockingProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LockingProcess(const LockingProcess&) = delete;
  LockingProcess& operator=(const LockingProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

// Whether nobody holds the office lock of `dir`: a lock of a new open file would be refused
// while any other holds it, in this process too.
inline bool office_lock_free(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "office.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Makes `dir` an office named `name` (a new id); gives the id.
inline std::string make_office(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::create_directories(dir);
  const OfficeManifest manifest = new_manifest(name);
  EXPECT_TRUE(write_manifest(dir, manifest).ok());
  return manifest.id;
}

class HostFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(web_root());
    put_file(web_root() / "index.html", "<!doctype html><title>Pavlet</title>");
  }
  void TearDown() override {
    if (!state_) return;
    (void)rt_.block_on([this]() -> asio::awaitable<void> {
      (void)co_await stop_host_servers(*state_, 30s);
      auto office = co_await state_->office.write();
      office->reset();
    });
  }

  const std::filesystem::path& root() { return dir_.path(); }
  std::filesystem::path data_dir() { return root() / "data"; }
  std::filesystem::path web_root() { return root() / "web"; }
  std::filesystem::path register_path() { return data_dir() / "offices.json"; }

  // The state, made on first use from `options_` with the application paths set.
  ServerState& state() {
    if (!state_) {
      options_.announcer = announcer_;
      state_ = std::make_unique<ServerState>(options_);
      announcer_->watch(state_.get());
      if (paths_set_) state_->set_app_paths(AppPaths::for_data_dir(data_dir(), web_root()));
      app_ = std::make_shared<FakeApp>(*state_);
    }
    return *state_;
  }
  FakeApp& app() {
    state();
    return *app_;
  }
  std::shared_ptr<FakeApp> app_ptr() {
    state();
    return app_;
  }

  template <typename F>
  auto run(F&& task) {
    return rt::test::finish(rt_, std::forward<F>(task));
  }

  Result<OfficeOpened, std::string> open(const std::filesystem::path& dir,
                                         std::optional<std::string> default_name = std::nullopt) {
    // The path is a temporary that is gone before the open runs: the open keeps its own.
    return run([&]() {
      return open_office(state(), app(), std::filesystem::path(dir.string()), default_name);
    });
  }
  Result<OfficeOpened, std::string> open_at(const std::filesystem::path& dir) {
    return run(
        [&]() { return open_location(state(), app(), std::filesystem::path(dir.string())); });
  }
  Result<HostContext, std::string> start(const OfficeHandle& office) {
    return run([&]() {
      return start_host_servers(web_root(), state(), office, options_.http_port, options_.ws_port);
    });
  }
  Status<std::string> stop(std::chrono::steady_clock::duration limit = 30s) {
    return run([&]() { return stop_host_servers(state(), limit); });
  }

  std::optional<HostContext> context() { return state().host_state.get(); }
  // The id of the office in the open-office slot; none when it is empty.
  std::optional<std::string> open_office_id() {
    return run([this]() -> asio::awaitable<std::optional<std::string>> {
      auto office = co_await state().office.read();
      if (!*office) co_return std::nullopt;
      co_return (*office)->id();
    });
  }

  // GET "/api/health" on the HTTP port; its status code, 0 when nothing answered.
  static unsigned health(std::uint16_t http_port) {
    RawConn conn(http_port, /*must_connect=*/false);
    if (!conn.connected()) return 0;
    auto reply = conn.request(make_request("GET", "/api/health"));
    return reply ? reply->result_int() : 0;
  }

  rt::test::Watchdog watchdog_;
  TempDir dir_;
  bool paths_set_ = true;
  std::shared_ptr<FakeAnnouncer> announcer_ = std::make_shared<FakeAnnouncer>();
  HostOptions options_ = [] {
    HostOptions o;
    o.http_port = 0;
    o.ws_port = 0;
    o.bind_address = asio::ip::address_v4::loopback();
    // Generous: a busy machine must never make an ordinary stop look late.
    o.stop_limit = 30s;
    o.exit_limit = 40s;
    o.http.stop_grace = 200ms;
    o.http.linger_time = 200ms;
    return o;
  }();
  std::unique_ptr<ServerState> state_;
  std::shared_ptr<FakeApp> app_;
  // Destroyed first: no task of the host outlives the state it works on.
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 4}};
};

}  // namespace pavlet::testing
