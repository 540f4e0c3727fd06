// The backup of a large office, per format: 100 case files, each board holding 300 records of
// mixed kinds with note bodies, threads and the history of moves, stored in the boards' RocksDB
// rooms, a few media files per case file, and an index of 200 people. Each format is backed up
// with every room closed (read from disk), and prints one JSON line: wall time of the run, the
// processor time it took (user and system, all threads), peak
// resident memory during it, open descriptors before, at the peak and after, and the bytes
// written.
//
//   backup_export [CASE_FILES [RECORDS [MEDIA_FILES]]]   defaults: 100 300 4
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/large_office.h"
#include "src/api/folder.h"
#include "src/base/open_files.h"
#include "src/export/backup.h"
#include "src/office/office.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using V = crdt::DocValue;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMediaFileBytes = 64 * 1024;
constexpr int kIndexCards = 200;

// The index of people: cards with a few contact lines each.
crdt::Bytes make_index(int cards, std::mt19937& rng) {
  crdt::Doc doc = crdt::new_doc();
  for (int c = 0; c < cards; ++c) {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    auto* map = crdt::root_for_name(txn.store(), "cards", crdt::TypeRef::Map);
    auto* card = crdt::map_set_type(txn, *map, fmt::format("card{:04}", c), crdt::TypeRef::Map);
    auto set = [&](const std::string& key, V v) { crdt::map_set(txn, *card, key, std::move(v)); };
    set("name", V::string(fmt::format("Person {:x}", rng())));
    set("role", V::string("Ferry crew"));
    set("org", V::string("Harbour board"));
    set("note", V::string("Knows the night timetable."));
    set("createdAt", V::number(1.77e12 + c));
    for (int l = 0; l < 3; ++l) {
      set(fmt::format("line:l{}", l), V::map({{"kind", V::string(l == 0 ? "phone" : "email")},
                                              {"value", V::string("555 0100")},
                                              {"createdAt", V::number(l)}}));
    }
  }
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  return crdt::encode_update_since(txn.store(), crdt::StateVector{}).value();
}

// User and system time of the whole process so far, in milliseconds.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::uintmax_t bytes_below(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pavlet;
  const int case_files = argc > 1 ? std::atoi(argv[1]) : 100;
  const int records = argc > 2 ? std::atoi(argv[2]) : 300;
  const int media_files = argc > 3 ? std::atoi(argv[3]) : 4;
  raise_open_file_limit();
  char tmpl[] = "/tmp/pavlet-backup-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path dir = root / "office";

  rt::Runtime runtime;
  auto server = std::make_shared<BoardServer>();
  std::mt19937 rng(17);
  auto folders =
      bench::start_large_office(runtime, *server, dir, "bench", case_files, records, rng);
  if (!folders) return 1;
  const std::string media(kMediaFileBytes, 'm');
  for (const Folder& folder : *folders) {
    for (int m = 0; m < media_files; ++m) {
      const fs::path kind =
          dir / "boards" / folder.id / "media" / (m % 2 == 0 ? "images" : "files");
      fs::create_directories(kind);
      std::ofstream(kind / fmt::format("{:032x}.JPG", rng())) << media;
    }
  }
  if (!bench::store_room(runtime, *server, dir, "bench", RoomKey::index(),
                         make_index(kIndexCards, rng))) {
    std::fprintf(stderr, "the index could not be stored\n");
    return 1;
  }

  auto manifest = std::make_shared<SharedManifest>(
      OfficeManifest{1, "bench", "Harbour Office", 1, "1.6.5", std::nullopt, std::nullopt});
  rt::WatchCell<HostContext> host_state(HostContext{dir / "web", dir, "bench", manifest, 0, 0});

  int failures = 0;
  for (const char* format : {"markdown", "json"}) {
    // Every room closed: the run reads each board from its database.
    (void)runtime.block_on([&]() { return persist_all_rooms(*server); });
    if (!bench::start_on_loopback(runtime, *server, dir, "bench")) {
      std::fprintf(stderr, "the board server did not start again\n");
      return 1;
    }
    const fs::path target = root / format;
    // Rooms hold their databases open for a while after each read, so the count changes slowly.
    bench::DescriptorPeak descriptors(std::chrono::milliseconds(10));
    bench::reset_peak_rss();
    const double cpu_start = cpu_ms();
    const auto run_start = Clock::now();
    auto report = runtime.block_on(
        [&]() { return export_all_folders(host_state, *server, format, target.string()); });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - run_start).count();
    const double cpu = cpu_ms() - cpu_start;
    const long rss = bench::peak_rss_kib();
    const std::size_t peak = descriptors.stop();
    const bool complete = report.ok() && report->ok() &&
                          report->value().exported.size() == folders->size() &&
                          report->value().index_path.has_value();
    if (!complete) {
      std::fprintf(stderr, "%s: the backup was not complete\n", format);
      ++failures;
    }
    std::printf(
        "{\"format\":\"%s\",\"case_files\":%d,\"records\":%d,\"media_files\":%d,\"complete\":%s,"
        "\"ms\":%.1f,\"cpu_ms\":%.1f,\"peak_rss_mib\":%.1f,\"fds_before\":%zu,\"fds_peak\":%zu,"
        "\"fds_after\":%zu,"
        "\"written_mib\":%.1f}\n",
        format, case_files, records, media_files, complete ? "true" : "false", ms, cpu,
        rss / 1024.0, descriptors.before(), peak, bench::open_descriptors(),
        bytes_below(target) / 1048576.0);
    std::fflush(stdout);
  }

  (void)runtime.block_on([&]() { return persist_all_rooms(*server); });
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
