// The board server under a hostile peer and under load, on loopback; one JSON line per figure.
//
//   step1_frame     a board of 200 KB; a peer sends one frame of N empty sync step 1 messages
//                   (2000: what a hostile peer sends; the most a frame may hold): the growth of
//                   the host's peak resident memory while it handles the frame, and what the
//                   peer got back
//   cold_join       50 boards with 4000 stored updates each are opened at once after a restart
//                   while new peers keep joining a board that is open already: the time from a
//                   joining peer's connect to its opening message (p50 / p99 / max over the
//                   joins made while the cold boards load), and how long the loads took; the
//                   figures of a host on 2 cores come from `taskset -c 0,1`
//   non_reading     a board of 200 KB; 50 peers each send 2000 frames of one sync step 1 and
//                   read nothing, then an update each, whose echo reaching a reading peer shows
//                   that the host has handled all of it (within 120 s): the growth of the
//                   host's peak resident memory, of its memory while they stay, and after they
//                   have left
//   large_message   5 peers each send one message of 63 MiB (in frames of 1 MiB), then stay
//                   idle: the growth of the resident memory while they stay
//
//   ws_hostile [step1_frame|cold_join|non_reading|large_message]...   (default: all)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_office.h"
#include "bench/loopback_ws.h"
#include "crdt/sync_message.h"
#include "src/board/websocket.h"
#include "tests/support/text_update.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace pavlet;

// A blocking WebSocket client with a read time limit.
class Client {
 public:
  Client(std::uint16_t port, const std::string& path) : ws_(ioc_) {
    bench::connect_peer(ws_, port, path);
    ws_.read_message_max(0);
  }
  void send(const crdt::Bytes& frame) { ws_.write(asio::buffer(frame.data(), frame.size())); }
  // One text message, in frames of 1 MiB.
  void send_text(const std::string& text) {
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(1024 * 1024);
    ws_.text(true);
    ws_.write(asio::buffer(text));
    ws_.binary(true);
  }
  // The next message, or none when the connection ends or nothing comes within `limit`.
  std::optional<crdt::Bytes> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    beast::flat_buffer buffer;
    std::optional<crdt::Bytes> out;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      out.emplace(p, p + data.size());
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!out) {
      beast::error_code ec;
      ws_.next_layer().close(ec);
      ioc_.restart();
      ioc_.run();
    }
    return out;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

std::size_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
  }
  return 0;
}

// Starts counting the peak resident memory anew from now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Host {
  bench::TempOffice office;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  BoardServer server;
  std::uint16_t port = 0;

  bool start() {
    auto served = bench::serve_bench_office(runtime, server, office.path());
    port = served.value_or(0);
    return served.has_value();
  }
  void stop() {
    (void)runtime.block_on([&]() { return persist_all_rooms(server); });
  }
};

void step1_frame(std::size_t messages) {
  Host host;
  if (!host.start()) std::abort();
  const std::string path = "/office:bench/board:big";
  {
    Client writer(host.port, path);
    (void)writer.next();  // its opening
    writer.send(crdt::encode_sync_message(
        crdt::SyncUpdate{text_update(7, 0, std::string(200 * 1024, 'b'))}));
    (void)writer.next();  // the update, back
  }
  Client peer(host.port, path);
  (void)peer.next();  // its opening
  crdt::Bytes frame;
  for (std::size_t i = 0; i < messages; ++i)
    crdt::write_sync_message(frame, crdt::SyncStep1{});
  reset_peak();
  const std::size_t before_kb = status_kb("VmRSS");
  peer.send(frame);
  std::size_t replies = 0;
  std::size_t reply_bytes = 0;
  while (auto reply = peer.next(std::chrono::seconds(5))) {
    ++replies;
    reply_bytes += reply->size();
  }
  const std::size_t peak_kb = status_kb("VmHWM");
  std::printf(
      "{\"bench\":\"step1_frame\",\"messages\":%zu,\"frame_bytes\":%zu,\"rss_before_kb\":%zu,"
      "\"peak_growth_kb\":%zu,\"replies\":%zu,\"reply_bytes\":%zu}\n",
      messages, frame.size(), before_kb, peak_kb > before_kb ? peak_kb - before_kb : 0, replies,
      reply_bytes);
  std::fflush(stdout);
  host.stop();
}

double ms_at(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void cold_join() {
  constexpr int kColdBoards = 50;
  constexpr int kStoredUpdates = 4000;
  bench::TempOffice office;
  for (int i = 0; i < kColdBoards; ++i)
    bench::fill_board(office.path(), *RoomKey::board("cold" + std::to_string(i)), kStoredUpdates);
  bench::fill_board(office.path(), *RoomKey::board("warm"), 10);

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
  BoardServer server;
  auto served = bench::serve_bench_office(runtime, server, office.path());
  if (!served) std::abort();
  const std::uint16_t port = *served;

  Client holder(port, "/office:bench/board:warm");  // keeps the warm board open
  (void)holder.next();

  std::atomic<int> cold_open{0};
  const auto cold_start = Clock::now();
  std::vector<std::thread> cold;
  for (int i = 0; i < kColdBoards; ++i) {
    cold.emplace_back([port, i, &cold_open] {
      Client c(port, "/office:bench/board:cold" + std::to_string(i));
      (void)c.next();
      cold_open.fetch_add(1);
    });
  }
  std::vector<double> joins_ms;
  while (cold_open.load() < kColdBoards) {
    // From the connect on: the opening often comes with the handshake's answer.
    const auto asked = Clock::now();
    Client joining(port, "/office:bench/board:warm");
    if (!joining.next()) break;
    joins_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  const double cold_s = std::chrono::duration<double>(Clock::now() - cold_start).count();
  for (auto& t : cold)
    t.join();
  std::printf(
      "{\"bench\":\"cold_join\",\"cold_boards\":%d,\"stored_updates\":%d,\"cold_loads_s\":%.2f,"
      "\"joins\":%zu,\"join_p50_ms\":%.2f,\"join_p99_ms\":%.2f,\"join_max_ms\":%.2f}\n",
      kColdBoards, kStoredUpdates, cold_s, joins_ms.size(), ms_at(joins_ms, 0.5),
      ms_at(joins_ms, 0.99), ms_at(joins_ms, 1.0));
  std::fflush(stdout);
  (void)runtime.block_on([&]() { return persist_all_rooms(server); });
}

std::size_t kb_to_mb(std::size_t kb) {
  return kb / 1024;
}

// A board of `kb` KB made by a peer that leaves again.
void make_board(std::uint16_t port, const std::string& path, std::size_t kb) {
  Client writer(port, path);
  (void)writer.next();  // its opening
  writer.send(
      crdt::encode_sync_message(crdt::SyncUpdate{text_update(7, 0, std::string(kb * 1024, 'b'))}));
  (void)writer.next();  // the update, back
}

void non_reading(int peers, int frames) {
  Host host;
  if (!host.start()) std::abort();
  const std::string path = "/office:bench/board:big";
  make_board(host.port, path, 200);
  Client watcher(host.port, path);
  (void)watcher.next();  // its opening

  reset_peak();
  const std::size_t before_kb = status_kb("VmRSS");
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < peers; ++i)
    silent.push_back(std::make_unique<Client>(host.port, path));
  const crdt::Bytes ask = crdt::encode_sync_message(crdt::SyncStep1{});
  std::vector<std::thread> senders;
  for (int i = 0; i < peers; ++i) {
    senders.emplace_back([&, i] {
      for (int f = 0; f < frames; ++f)
        silent[static_cast<std::size_t>(i)]->send(ask);
      silent[static_cast<std::size_t>(i)]->send(crdt::encode_sync_message(
          crdt::SyncUpdate{text_update(static_cast<crdt::ClientID>(1000 + i), 0, "x")}));
    });
  }
  for (auto& t : senders)
    t.join();
  int handled = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (handled < peers && Clock::now() < deadline) {
    // Nothing may come for a while: the host first reads every ask before each peer's update.
    auto m = watcher.next(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) break;
    auto decoded = crdt::decode_sync_messages(*m);
    if (decoded.ok() && !decoded->messages.empty() &&
        std::holds_alternative<crdt::SyncUpdate>(decoded->messages.front())) {
      ++handled;
    }
  }
  const std::size_t peak_kb = status_kb("VmHWM");
  const std::size_t with_kb = status_kb("VmRSS");
  silent.clear();
  // The sessions end, and their writers' grace (5 s) runs out.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const std::size_t after_kb = status_kb("VmRSS");
  auto growth = [before_kb](std::size_t kb) { return kb > before_kb ? kb - before_kb : 0; };
  std::printf(
      "{\"bench\":\"non_reading\",\"peers\":%d,\"frames\":%d,\"board_kb\":200,"
      "\"handled\":%d,\"rss_before_mb\":%zu,\"peak_growth_mb\":%zu,\"with_peers_growth_mb\":%zu,"
      "\"after_leaving_growth_mb\":%zu}\n",
      peers, frames, handled, kb_to_mb(before_kb), kb_to_mb(growth(peak_kb)),
      kb_to_mb(growth(with_kb)), kb_to_mb(growth(after_kb)));
  std::fflush(stdout);
  host.stop();
}

void large_message(int peers, std::size_t mib) {
  Host host;
  if (!host.start()) std::abort();
  const std::string path = "/office:bench/board:idle";
  const std::size_t before_kb = status_kb("VmRSS");
  std::vector<std::unique_ptr<Client>> idle;
  {
    const std::string large(mib * 1024 * 1024, 'x');
    for (int i = 0; i < peers; ++i) {
      idle.push_back(std::make_unique<Client>(host.port, path));
      (void)idle.back()->next();  // its opening
      idle.back()->send_text(large);
      // Answered only after the message before it was read whole.
      idle.back()->send(crdt::encode_sync_message(crdt::SyncStep1{}));
      (void)idle.back()->next();
    }
  }
  const std::size_t with_kb = status_kb("VmRSS");
  std::printf(
      "{\"bench\":\"large_message\",\"peers\":%d,\"message_mb\":%zu,\"rss_before_mb\":%zu,"
      "\"with_idle_peers_growth_mb\":%zu}\n",
      peers, mib, kb_to_mb(before_kb), kb_to_mb(with_kb > before_kb ? with_kb - before_kb : 0));
  std::fflush(stdout);
  idle.clear();
  host.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> runs(argv + 1, argv + argc);
  auto wanted = [&runs](const std::string& name) {
    return runs.empty() || std::find(runs.begin(), runs.end(), name) != runs.end();
  };
  if (wanted("step1_frame")) {
    step1_frame(2000);
    step1_frame(kMaxMessagesPerFrame);
  }
  if (wanted("cold_join")) cold_join();
  if (wanted("non_reading")) non_reading(50, 2000);
  if (wanted("large_message")) large_message(5, 63);
  return 0;
}
