// The case-file statistics of a large office over loopback: 200 case files, each board holding
// 300 records of mixed kinds (text notes with bodies, events, polls, to-do lists, media ...),
// 100 threads and the history of 300 moves, stored in the boards' RocksDB rooms. GET
// "/api/folders/stats" is sent cold (no room open) and warm (again at once, every room still
// open or waiting for its release); each prints one JSON line: wall time of the request, peak
// resident memory during it, and open descriptors before, at the peak and after.
//
//   folder_stats [CASE_FILES [RECORDS [WAITING]]]   defaults: 200 300 64
//
// WAITING is how many rooms of host-side readers may wait for their release (the host's is 64);
// with more case files than that, the warm request opens the rest again.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/large_office.h"
#include "src/api/api_routes.h"
#include "src/api/folder.h"
#include "src/base/json_reader.h"
#include "src/base/open_files.h"
#include "src/board/board_server.h"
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

// One request with the descriptors sampled every millisecond while it runs.
void measure(const char* name, std::uint16_t port, std::size_t expected_entries,
             std::size_t waiting) {
  using namespace pavlet::bench;
  DescriptorPeak descriptors;
  reset_peak_rss();
  const auto start = Clock::now();
  Reply r = get(port, "/api/folders/stats");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long rss = peak_rss_kib();
  const std::size_t peak = descriptors.stop();
  std::size_t entries = 0;
  if (r.status == 200) entries = pavlet::json::Value::parse(r.body).size();
  std::printf(
      "{\"run\":\"%s\",\"waiting\":%zu,\"status\":%u,\"entries\":%zu,\"ms\":%.1f,\"peak_rss_mib\":%"
      ".1f,"
      "\"fds_before\":%zu,\"fds_peak\":%zu,\"fds_after\":%zu,\"body_bytes\":%zu}\n",
      name, waiting, r.status, entries, ms, rss / 1024.0, descriptors.before(), peak,
      open_descriptors(), r.body.size());
  std::fflush(stdout);
  if (entries != expected_entries) std::fprintf(stderr, "%s: unexpected reply\n", name);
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
  if (!bench::start_on_loopback(runtime, *server, dir, "bench")) {
    std::fprintf(stderr, "the board server did not start\n");
    return 1;
  }

  // The boards, each written into its room and stored as the room's snapshot.
  std::mt19937 rng(17);
  auto folders = bench::store_case_files(runtime, *server, dir, "bench", case_files, records, rng);
  if (!folders) return 1;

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
