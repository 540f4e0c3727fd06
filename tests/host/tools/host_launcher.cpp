// Runs the real host servers for browser tests: the office API, the web root and the board
// server on ports the system chooses, without the desktop window.
//
//   host_launcher --web-root DIR [--office DIR] [--data-dir DIR] [--address A]
//                 [--http-port N] [--ws-port N] [--request-log FILE]
//
//   --web-root   the web client's files the HTTP server serves (required)
//   --office     the office directory; adopted as the office "Office" when it is none yet.
//                Default: the data directory.
//   --data-dir   where the register "offices.json" goes. Default: a new temporary directory,
//                removed at the end (with the office in it, when --office was not given).
//   --address    the IPv4 address both servers listen on. Default 127.0.0.1.
//   --http-port, --ws-port   preferred ports; default 0 (the system chooses).
//   --request-log  appends one JSON line {"method","target","status"} per HTTP request the
//                server answered, so a test can tell what reached the host.
//
// Standard output carries only JSON lines, one per event (everything the host logs goes to
// standard error):
//   {"event":"ready","httpPort":N,"wsPort":N,"officeId":"…","officeDir":"…","officeName":"…"}
//       once both servers accept connections;
//   {"event":"switched",…the same fields…} or {"event":"error","message":"…"}
//       after each line "switch <dir>" read from standard input: the office at <dir> is opened
//       (a directory that is none yet is adopted as "Office"); an error leaves the running
//       office serving;
//   {"event":"stopped"} after SIGTERM or SIGINT, once the servers have stopped (every room's
//       snapshot written) and the office is closed; the program then exits with status 0.
// It exits with status 1 when the first office does not open (the reason on standard error).
// Other lines on standard input, and its end, are ignored.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/json_reader.h"
#include "src/host/host.h"
#include "src/host/office_runtime.h"
#include "src/host/server_state.h"
#include "tests/support/headless_app.h"

namespace {

using namespace pavlet;
namespace fs = std::filesystem;

struct Args {
  fs::path web_root;
  std::optional<fs::path> office;
  std::optional<fs::path> data_dir;
  std::string address = "127.0.0.1";
  std::uint16_t http_port = 0;
  std::uint16_t ws_port = 0;
  std::optional<fs::path> request_log;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "host_launcher: %s\nusage: host_launcher --web-root DIR [--office DIR] "
               "[--data-dir DIR] [--address A] [--http-port N] [--ws-port N] "
               "[--request-log FILE]\n",
               why.c_str());
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args a;
  bool have_root = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--web-root") {
      a.web_root = value;
      have_root = true;
    } else if (flag == "--office") {
      a.office = value;
    } else if (flag == "--request-log") {
      a.request_log = value;
    } else if (flag == "--data-dir") {
      a.data_dir = value;
    } else if (flag == "--address") {
      a.address = value;
    } else if (flag == "--http-port" || flag == "--ws-port") {
      const unsigned long port = std::strtoul(value.c_str(), nullptr, 10);
      if (port > 65535) usage("not a port: " + value);
      (flag == "--http-port" ? a.http_port : a.ws_port) = static_cast<std::uint16_t>(port);
    } else {
      usage("unknown argument " + std::string(flag));
    }
  }
  if (!have_root) usage("--web-root is required");
  return a;
}

// Standard output as it was at the start: the JSON lines' own channel.
FILE* g_events = nullptr;

void emit_line(const json::Value& v) {
  const std::string line = json::compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), g_events);
  std::fflush(g_events);
}

void emit_office(std::string_view event, ServerState& state) {
  json::Value v = json::Value::object();
  v["event"] = event;
  const auto ctx = state.host_state.get();
  if (!ctx) {
    v["event"] = "error";
    v["message"] = "Host servers not ready";
    emit_line(v);
    return;
  }
  v["httpPort"] = ctx->http_port;
  v["wsPort"] = ctx->ws_port;
  v["officeId"] = ctx->office_id;
  v["officeDir"] = display_path(ctx->office_dir);
  v["officeName"] = ctx->manifest->snapshot().name;
  emit_line(v);
}

void emit_error(const std::string& message) {
  json::Value v = json::Value::object();
  v["event"] = "error";
  v["message"] = message;
  emit_line(v);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);

  // Keep standard output for the JSON lines; whatever else writes to it (the log) goes to
  // standard error.
  const int events_fd = ::dup(1);
  g_events = ::fdopen(events_fd, "w");
  if (g_events == nullptr || ::dup2(2, 1) < 0) return 1;

  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(args.address, ec);
  if (ec) usage("not an IPv4 address: " + args.address);

  std::optional<fs::path> temp_dir;
  fs::path data_dir;
  if (args.data_dir) {
    data_dir = *args.data_dir;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "pavlet-launcher-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    temp_dir = tmpl;
    data_dir = tmpl;
  }
  const fs::path office = args.office.value_or(data_dir);

  // SIGTERM and SIGINT are taken by sigwait below, never by a thread of the runtime.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  HostOptions options;
  options.http_port = args.http_port;
  options.ws_port = args.ws_port;
  options.bind_address = address;
  if (args.request_log) {
    FILE* log = std::fopen(args.request_log->c_str(), "a");
    if (log == nullptr) usage("cannot write " + args.request_log->string());
    auto guard = std::make_shared<std::mutex>();
    options.http.request_log = [log, guard](std::string_view method, std::string_view target,
                                            unsigned status) {
      json::Value v = json::Value::object();
      v["method"] = std::string(method);
      v["target"] = std::string(target);
      v["status"] = status;
      const std::string line = json::compact(v) + "\n";
      std::lock_guard lock(*guard);
      std::fwrite(line.data(), 1, line.size(), log);
      std::fflush(log);
    };
  }
  auto state = std::make_unique<ServerState>(options);
  state->set_app_paths(AppPaths::for_data_dir(data_dir, fs::absolute(args.web_root)));
  auto app = std::make_shared<HeadlessApp>(*state);
  auto runtime = std::make_unique<rt::Runtime>();

  auto first = runtime->block_on(
      [&]() { return open_office(*state, *app, office, std::string(kDefaultOfficeName)); });
  if (!first.ok() || !first->ok()) {
    std::fprintf(stderr, "host_launcher: %s\n",
                 !first.ok() ? first.error().message.c_str() : first->error().c_str());
    return 1;
  }
  emit_office("ready", *state);

  // One switch or the stop at a time.
  std::mutex busy;
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      constexpr std::string_view kSwitch = "switch ";
      if (line.rfind(kSwitch, 0) != 0) continue;
      const fs::path dir = line.substr(kSwitch.size());
      std::lock_guard lock(busy);
      auto opened = runtime->block_on(
          [&]() { return open_office(*state, *app, dir, std::string(kDefaultOfficeName)); });
      if (!opened.ok()) {
        emit_error(opened.error().message);
      } else if (!opened->ok()) {
        emit_error(opened->error());
      } else {
        emit_office("switched", *state);
      }
    }
  });
  input.detach();

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::lock_guard lock(busy);
  (void)runtime->block_on([&]() -> boost::asio::awaitable<void> {
    (void)co_await stop_host_servers(*state, kStopLimit);
    auto open = co_await state->office.write();
    open->reset();
  });
  runtime->shutdown();
  std::error_code removed;
  if (temp_dir) fs::remove_all(*temp_dir, removed);
  json::Value v = json::Value::object();
  v["event"] = "stopped";
  emit_line(v);
  std::fflush(stdout);
  std::fflush(stderr);
  // The input thread may still wait for a line: end without running destructors under it.
  ::_exit(0);
}
