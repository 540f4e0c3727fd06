// Two desktop commands against a real host in a temporary directory, through the command table:
//   import   `import_media` of a 300 MiB file, against `cp` of the same file on the same volume
//            in the same run (target: at least half its throughput), with the growth of the
//            peak resident memory during the import (target: at most 16 MiB);
//   listing  `list_offices` over 200 registered offices (median and worst of 9 calls).
// One JSON line each. usage: shell_commands [MiB [OFFICES]]  (TMPDIR picks the volume)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/async/runtime.h"
#include "src/host/host.h"
#include "src/host/office_runtime.h"
#include "src/host/server_state.h"
#include "src/office/office.h"
#include "src/office/office_register.h"
#include "src/shell/commands.h"
#include "tests/support/headless_app.h"

namespace fs = std::filesystem;
using namespace pavlet;
using Clock = std::chrono::steady_clock;

namespace {

// Writing 5 to clear_refs makes Linux drop the process's peak resident size back to its current
// size, so a later reading covers only what ran since.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
// Finds the VmHWM line, skips its six-character label and lets strtol pass the blanks and stop
// before the unit. The result is -1 when no such line can be read.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The fixed seed gives the same bytes on every run. The block is 2^17 words of 8 bytes, 1 MiB, and
// is refilled before each write, so the file does not repeat one block.
void write_random_file(const fs::path& p, std::size_t bytes) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : block)
      w = rng();
    // The last write is cut to what remains: for 2.5 MiB the loop writes 1 MiB, 1 MiB and 512 KiB.
    const std::size_t n = std::min(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Calls `name` and waits for its answer; the answer's text.
std::pair<bool, std::string> call(CommandTable& table, std::string_view name,
                                  const std::string& args) {
  // The reply shares ownership of the promise, since it may still be inside set_value when get()
  // wakes this thread and the function returns. The command must reply exactly once: a second
  // set_value would throw, and without a first one get() keeps waiting.
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = done->get_future();
  table.dispatch(name, args, CallReply([done](bool ok, std::string text) {
                   done->set_value({ok, std::move(text)});
                 }));
  return answer.get();
}

// Quotes and escapes a string so that it can be spliced into hand-written JSON arguments.
std::string js(const std::string& s) {
  return json::compact(json::Value(s));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 300;
  const std::size_t offices = argc > 2 ? std::stoul(argv[2]) : 200;
  // The process id keeps runs that share a temporary directory apart.
  const fs::path root = fs::temp_directory_path() / fmt::format("pavlet-bench-{}", ::getpid());
  fs::create_directories(root);

  HostOptions options;
  options.http_port = 0;
  options.ws_port = 0;
  options.bind_address = boost::asio::ip::address_v4::loopback();
  ServerState state(options);
  state.set_app_paths(AppPaths::for_data_dir(root / "data", root / "web"));
  auto app = std::make_shared<HeadlessApp>(state);
  rt::Runtime runtime;
  auto env = std::make_shared<CommandEnv>(CommandEnv{state, app});
  CommandTable table(runtime.executor(), env);

  const fs::path office = root / "office";
  fs::create_directories(office);
  (void)write_manifest(office, new_manifest("Bench"));
  auto opened = call(table, "open_office_at", R"({"path":)" + js(office.string()) + "}");
  if (!opened.first) {
    std::fprintf(stderr, "cannot open the office: %s\n", opened.second.c_str());
    return 1;
  }

  // --- import ---
  const fs::path source = root / "picked.bin";
  write_random_file(source, mib << 20);
  ::sync();
  // The sync above has flushed the source file, so its pending writes do not compete with the
  // copy. The time includes starting the shell and cp.
  auto cp_start = Clock::now();
  // This is a wait status, not an exit code: cp exiting with 1 is printed as 256.
  const int cp_status = std::system(
      fmt::format("cp '{}' '{}'", source.string(), (root / "copy.bin").string()).c_str());
  const double cp_seconds = seconds_since(cp_start);
  fs::remove(root / "copy.bin");
  ::sync();
  // Read before the reset, this is the peak of the whole setup; rss_base, read after it, is where
  // the import's growth is counted from.
  const long rss_before = peak_rss_kib();
  reset_peak_rss();
  const long rss_base = peak_rss_kib();
  auto import_start = Clock::now();
  auto imported =
      call(table, "import_media", R"({"folderId":"bench","filePath":)" + js(source.string()) + "}");
  const double import_seconds = seconds_since(import_start);
  const long rss_peak = peak_rss_kib();
  // Decimal megabytes: 300 MiB gives 314.6. Both throughputs use the same size, so their ratio
  // reduces to cp's time over the import's: 1 s against 2 s prints 0.50.
  const double mb = double(mib << 20) / 1e6;
  std::printf(
      "{\"bench\":\"import_media\",\"mib\":%zu,\"ok\":%s,\"import_mb_s\":%.1f,\"cp_mb_s\":%.1f,"
      "\"ratio_to_cp\":%.2f,\"peak_rss_growth_kib\":%ld,\"rss_before_kib\":%ld,\"cp_status\":%d}\n",
      mib, imported.first ? "true" : "false", mb / import_seconds, mb / cp_seconds,
      cp_seconds / import_seconds, rss_peak - rss_base, rss_before, cp_status);

  // --- listing ---
  OfficeRegister reg;
  for (std::size_t i = 0; i < offices; ++i) {
    const fs::path dir = root / "many" / fmt::format("office-{}", i);
    fs::create_directories(dir);
    OfficeManifest m = new_manifest(fmt::format("Office {}", i));
    if (i % 3 == 0) m.shade = "plum";
    (void)write_manifest(dir, m);
    // The last field rises by one per office, so no two entries tie on it.
    reg.offices.push_back({m.id, dir, 1'700'000'000'000 + i});
  }
  (void)write_register(state.app_paths()->register_path, reg);
  std::vector<double> ms;
  std::size_t answer_bytes = 0;
  for (int i = 0; i < 9; ++i) {
    auto t = Clock::now();
    auto listed = call(table, "list_offices", "{}");
    ms.push_back(seconds_since(t) * 1000);
    answer_bytes = listed.second.size();
  }
  // Once sorted, index 9 / 2 = 4 holds the median of the nine times and the last element the
  // worst.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "{\"bench\":\"list_offices\",\"offices\":%zu,\"median_ms\":%.2f,\"max_ms\":%.2f,"
      "\"answer_bytes\":%zu}\n",
      offices, ms[ms.size() / 2], ms.back(), answer_bytes);

  (void)runtime.block_on([&]() -> boost::asio::awaitable<void> {
    (void)co_await stop_host_servers(state, std::chrono::seconds(30));
    // The office is released only after the servers are told to stop, and while the runtime still
    // runs to carry the coroutine.
    auto slot = co_await state.office.write();
    slot->reset();
  });
  runtime.shutdown();
  // The directory goes last, once the office is released and the runtime shut down.
  fs::remove_all(root);
  return 0;
}
