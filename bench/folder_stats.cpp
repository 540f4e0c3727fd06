// The case-file statistics of a large office over loopback: 200 case files, each board holding
// 300 records of mixed kinds (text notes with bodies, events, polls, to-do lists, media ...),
// 100 threads and the history of 300 moves, stored in the boards' RocksDB rooms. GET
// "/api/folders/stats" is sent cold (no room open) and warm (again at once); each prints one JSON
// line: wall time of the request, peak resident memory during it, and open descriptors before,
// at the peak and after. The statistics read a board that no room holds from its database
// opened read-only and leave no room open, so both requests read every board that way.
//
//   folder_stats [CASE_FILES [RECORDS [WAITING [phases]]]]   defaults: 200 300 64
//
// WAITING is how many rooms of host-side readers may wait for their release (the host's is 64).
// With "phases", before
// the requests every board is also read outside the room registry, one thread after another and
// then on 8 threads: a JSON line each with the milliseconds spent opening the databases, loading
// the rooms, encoding their state, counting and closing (summed over the threads) and the wall
// time; then the databases alone are opened and closed with RocksDB's own calls (no table of
// open databases), on 1 and on 8 threads; then the same steps with the databases opened
// read-only, as the statistics read a board that no room holds ("idle_phases"). Together they
// tell what each way of opening costs, and what reading the boards side by side gains.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction_db.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/large_office.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "src/api/api_routes.h"
#include "src/api/folder.h"
#include "src/api/folder_stats.h"
#include "src/base/json_reader.h"
#include "src/base/open_files.h"
#include "src/board/board_server.h"
#include "src/board/room_db.h"
#include "src/board/room_format.h"
#include "src/board/room_registry.h"
#include "src/board/room_store.h"
#include "src/board/websocket.h"
#include "src/http/http_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Reply {
  unsigned status = 0;
  std::string body;
};

Reply get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  const std::string raw =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(raw));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(1u << 30);
  beast::http::read(socket, buffer, parser);
  auto res = parser.release();
  return Reply{res.result_int(), res.body()};
}

// Processor time of the whole process (every thread) in milliseconds; only differences mean
// anything.
double processor_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One request with the descriptors sampled every millisecond while it runs; besides its wall
// time, the processor time the process spent meanwhile (on a machine busy with other work the
// wall time grows with the load; the processor time, spread over the cores, does not).
void measure(const char* name, std::uint16_t port, std::size_t expected_entries,
             std::size_t waiting) {
  using namespace pavlet::bench;
  DescriptorPeak descriptors;
  reset_peak_rss();
  const double cpu_start = processor_ms();
  const auto start = Clock::now();
  Reply r = get(port, "/api/folders/stats");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double cpu_ms = processor_ms() - cpu_start;
  const long rss = peak_rss_kib();
  const std::size_t peak = descriptors.stop();
  std::size_t entries = 0;
  if (r.status == 200) entries = pavlet::json::Value::parse(r.body).size();
  std::printf(
      "{\"run\":\"%s\",\"waiting\":%zu,\"status\":%u,\"entries\":%zu,\"ms\":%.1f,\"cpu_ms\":%.1f,"
      "\"peak_rss_mib\":%.1f,"
      "\"fds_before\":%zu,\"fds_peak\":%zu,\"fds_after\":%zu,\"body_bytes\":%zu}\n",
      name, waiting, r.status, entries, ms, cpu_ms, rss / 1024.0, descriptors.before(), peak,
      open_descriptors(), r.body.size());
  std::fflush(stdout);
  if (entries != expected_entries) std::fprintf(stderr, "%s: unexpected reply\n", name);
}

// Opens and closes one room database as the host does, through RocksDB alone.
bool open_and_close_raw(const std::filesystem::path& db_dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.keep_log_file_num = pavlet::kRoomDbKeepLogFiles;
  options.max_log_file_size = pavlet::kRoomDbMaxLogFileSize;
  options.max_open_files = pavlet::kRoomDbMaxOpenFiles;
  options.max_file_opening_threads = pavlet::kRoomDbFileOpeningThreads;
  options.write_buffer_size = pavlet::kRoomDbWriteBufferSize;
  rocksdb::TransactionDB* raw = nullptr;
  auto s = rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), db_dir, &raw);
  std::unique_ptr<rocksdb::TransactionDB> db(raw);
  return s.ok();
}

// How `measure_phases` reads a board.
enum class Phases {
  kRoomDb,  // opened as a room opens it (open_room_db)
  kRaw,     // only opened and closed, through RocksDB alone
  kIdle,    // opened read-only as the statistics do for a board no room holds (open_idle_room_db)
};

// Reads every board straight from its database on `threads` threads: the steps of a statistics
// request without the room registry in between.
void measure_phases(const std::filesystem::path& dir, const std::vector<pavlet::Folder>& folders,
                    unsigned threads, Phases mode) {
  using namespace pavlet;
  using Ms = std::chrono::duration<double, std::milli>;
  struct Sums {
    double open = 0, load = 0, encode = 0, count = 0, close = 0;
    std::size_t failed = 0;
  };
  std::vector<Sums> sums(threads);
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Sums& s = sums[t];
      for (std::size_t i = next++; i < folders.size(); i = next++) {
        const RoomKey key = *RoomKey::board(folders[i].id);
        auto t0 = Clock::now();
        if (mode == Phases::kRaw) {
          // Counted as opening: the close is part of the same call.
          if (!open_and_close_raw(room_db_dir(dir, key))) ++s.failed;
          s.open += Ms(Clock::now() - t0).count();
          continue;
        }
        Result<std::shared_ptr<RoomDb>, std::string> db = Err{std::string("busy")};
        if (mode == Phases::kIdle) {
          auto idle = open_idle_room_db(room_db_dir(dir, key));
          if (idle.ok() && idle->db) db = std::move(idle->db);
        } else {
          db = open_room_db(room_db_dir(dir, key));
        }
        auto t1 = Clock::now();
        s.open += Ms(t1 - t0).count();
        if (!db.ok()) {
          ++s.failed;
          continue;
        }
        LoadedRoom loaded = load_room(**db, key);
        auto t2 = Clock::now();
        crdt::Bytes state;
        {
          crdt::ReadTransaction txn = crdt::begin_read(loaded.doc);
          state = crdt::encode_update_since(txn.store(), crdt::StateVector{}).value();
        }
        auto t3 = Clock::now();
        FolderStats stats = board_stats(state);
        auto t4 = Clock::now();
        if (stats.object_count == 0) ++s.failed;
        (*db).reset();
        auto t5 = Clock::now();
        s.load += Ms(t2 - t1).count();
        s.encode += Ms(t3 - t2).count();
        s.count += Ms(t4 - t3).count();
        s.close += Ms(t5 - t4).count();
      }
    });
  }
  for (auto& w : workers)
    w.join();
  const double wall = Ms(Clock::now() - start).count();
  Sums total;
  for (const Sums& s : sums) {
    total.open += s.open;
    total.load += s.load;
    total.encode += s.encode;
    total.count += s.count;
    total.close += s.close;
    total.failed += s.failed;
  }
  std::printf(
      "{\"run\":\"%s\",\"threads\":%u,\"boards\":%zu,\"failed\":%zu,\"open_ms\":%.1f,"
      "\"load_ms\":%.1f,\"encode_ms\":%.1f,\"count_ms\":%.1f,\"close_ms\":%.1f,"
      "\"wall_ms\":%.1f}\n",
      mode == Phases::kRaw    ? "raw_open_close"
      : mode == Phases::kIdle ? "idle_phases"
                              : "phases",
      threads, folders.size(), total.failed, total.open, total.load, total.encode, total.count,
      total.close, wall);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pavlet;
  const int case_files = argc > 1 ? std::atoi(argv[1]) : 200;
  const int records = argc > 2 ? std::atoi(argv[2]) : 300;
  RoomOptions room_options;
  if (argc > 3) room_options.max_waiting_rooms = std::strtoul(argv[3], nullptr, 10);
  raise_open_file_limit();
  char tmpl[] = "/tmp/pavlet-stats-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;

  rt::Runtime runtime;
  auto server = std::make_shared<BoardServer>(room_options);
  // The boards, each written into its room and stored as the room's snapshot.
  std::mt19937 rng(17);
  auto folders =
      bench::start_large_office(runtime, *server, dir, "bench", case_files, records, rng);
  if (!folders) return 1;

  if (argc > 4 && std::string(argv[4]) == "phases") {
    for (Phases mode : {Phases::kRoomDb, Phases::kRaw, Phases::kIdle}) {
      measure_phases(dir, *folders, 1, mode);
      measure_phases(dir, *folders, 8, mode);
    }
  }

  tcp::acceptor listener(runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  HostContext context{dir / "web", dir, "bench", nullptr, port, 0};
  auto router = build_router(context, server);
  rt::CancellationToken stop;
  auto http = runtime.spawn(serve_http(std::move(listener), router, stop));

  measure("cold", port, folders->size(), room_options.max_waiting_rooms);
  measure("warm", port, folders->size(), room_options.max_waiting_rooms);

  stop.cancel();
  (void)runtime.block_on(http.join());
  (void)runtime.block_on([&]() { return persist_all_rooms(*server); });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
