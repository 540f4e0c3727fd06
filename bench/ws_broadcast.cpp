// Broadcast latency of the board server on loopback: one writer peer sends an update, and the
// time until each of N peers of the same room has received it is recorded (p50 / p99 over all
// receipts). Rounds are sequential: the next update goes out once every peer has the last one,
// so the figures are latency, not queueing. A second scenario adds a peer that reads nothing
// (with a small receive buffer): it must lag behind the room while the others go on as fast.
//
//   ws_broadcast            N = 10, 100, 1000, then the slow-peer scenario
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/loopback_ws.h"
#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/sync_message.h"
#include "src/base/open_files.h"
#include "src/board/websocket.h"
#include "tests/support/text_update.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Round {
  std::atomic<std::int64_t> sent_ns{0};
  std::atomic<int> received{0};
  std::mutex mu;
  std::vector<std::int64_t> latencies;  // guarded by mu
};

class Peer {
 public:
  Peer(asio::io_context& ioc, std::uint16_t port, const std::string& path, Round* round,
       int receive_buffer = 0)
      : ws_(asio::make_strand(ioc)), round_(round) {
    ws_.next_layer().open(tcp::v4());
    if (receive_buffer > 0) {
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    pavlet::bench::connect_peer(ws_, port, path);
  }

  void start_reading() {
    asio::post(ws_.get_executor(), [this] { read(); });
  }

  // One write at a time: the caller waits for `writing` to clear before the next.
  void send(std::shared_ptr<const crdt::Bytes> frame) {
    writing.store(true);
    asio::post(ws_.get_executor(), [this, frame] {
      ws_.async_write(asio::buffer(frame->data(), frame->size()),
                      [this, frame](beast::error_code, std::size_t) { writing.store(false); });
    });
  }
  std::atomic<bool> writing{false};

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto data = buffer_.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      // Only update messages count: sync step 1 and presence are the opening.
      if (data.size() >= 2 && p[0] == crdt::kMessageSync && p[1] == crdt::kSyncUpdate) {
        const std::int64_t latency = now_ns() - round_->sent_ns.load();
        {
          std::lock_guard lock(round_->mu);
          round_->latencies.push_back(latency);
        }
        round_->received.fetch_add(1);
      }
      buffer_.clear();
      read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  Round* round_;
};

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i]) / 1000.0;  // microseconds
}

struct Result {
  double p50_us = 0, p99_us = 0;
  double seconds = 0;
};

// N reading peers (the writer among them) in one room; optionally one peer that reads nothing.
Result run_scenario(std::uint16_t port, int peers, int rounds, std::size_t payload, bool slow_peer,
                    const std::string& room) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  Round round;
  std::vector<std::unique_ptr<Peer>> all;
  const std::string path = "/office:bench/board:" + room;
  for (int i = 0; i < peers; ++i)
    all.push_back(std::make_unique<Peer>(ioc, port, path, &round));
  std::unique_ptr<Peer> slow;
  if (slow_peer) slow = std::make_unique<Peer>(ioc, port, path, &round, /*receive_buffer=*/4096);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&ioc] { ioc.run(); });
  for (auto& p : all)
    p->start_reading();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // openings arrive

  const std::string text(payload, 'x');
  crdt::Clock clock = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    crdt::Bytes frame =
        crdt::encode_sync_message(crdt::SyncUpdate{pavlet::text_update(7, clock, text)});
    clock += static_cast<crdt::Clock>(text.size());
    round.received.store(0);
    round.sent_ns.store(now_ns());
    all.front()->send(std::make_shared<const crdt::Bytes>(std::move(frame)));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((round.received.load() < peers || all.front()->writing.load()) &&
           Clock::now() < deadline)
      std::this_thread::yield();
    if (round.received.load() < peers) {
      std::fprintf(stderr, "round %d: only %d of %d peers received the update\n", r,
                   round.received.load(), peers);
      break;
    }
  }
  Result out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  {
    std::lock_guard lock(round.mu);
    out.p50_us = percentile(round.latencies, 0.50);
    out.p99_us = percentile(round.latencies, 0.99);
  }
  all.clear();
  slow.reset();
  work.reset();
  ioc.stop();
  for (auto& t : threads)
    t.join();
  return out;
}

}  // namespace

int main() {
  using namespace pavlet;
  // A thousand peers hold a thousand descriptors on each side.
  raise_open_file_limit();
  char tmpl[] = "/tmp/pavlet-ws-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
  BoardServer server;
  auto served = bench::serve_bench_office(runtime, server, dir);
  if (!served) {
    std::fprintf(stderr, "the board server did not start\n");
    return 1;
  }
  const std::uint16_t port = *served;

  std::printf("%-34s %8s %10s %10s %8s\n", "scenario", "rounds", "p50 us", "p99 us", "secs");
  struct Case {
    const char* name;
    int peers;
    int rounds;
    std::size_t payload;
    bool slow;
  };
  const Case cases[] = {
      {"N=10, 16 B updates", 10, 2000, 16, false},
      {"N=100, 16 B updates", 100, 1000, 16, false},
      {"N=1000, 16 B updates", 1000, 200, 16, false},
      {"N=100, 1 KiB updates, no slow peer", 100, 3000, 1024, false},
      {"N=100, 1 KiB updates, + slow peer", 100, 3000, 1024, true},
  };
  int room = 0;
  for (const auto& c : cases) {
    auto r = run_scenario(port, c.peers, c.rounds, c.payload, c.slow, "r" + std::to_string(room++));
    std::printf("%-34s %8d %10.1f %10.1f %8.2f\n", c.name, c.rounds, r.p50_us, r.p99_us, r.seconds);
    std::fflush(stdout);
  }

  (void)runtime.block_on([&]() { return persist_all_rooms(server); });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
