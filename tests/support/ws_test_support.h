// Shared pieces of the board server tests: a WebSocket peer on its own thread (a Beast client),
// the protocol's messages as a browser sends them, and a fixture that runs a board server on a
// loopback port the system chose.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "crdt/sync_message.h"
#include "src/board/websocket.h"
#include "tests/support/room_test_support.h"

namespace pavlet::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One WebSocket client of the board server. Its socket lives on a thread of its own; every
// binary message that arrives is queued for `next`.
class TestPeer {
 public:
  // Connects to 127.0.0.1:`port` (from the loopback address `source`), completes the handshake
  // for `path` and, with `reading`, starts taking messages at once; throws when the host ends
  // the connection first. A peer that does not read answers no ping either. A `receive_buffer` of
  // a few KiB keeps what the network holds for a peer that does not read small.
  TestPeer(std::uint16_t port, const std::string& path, bool reading = true, int receive_buffer = 0,
           asio::ip::address_v4 source = asio::ip::address_v4::loopback())
      : ws_(ioc_) {
    ws_.next_layer().open(tcp::v4());
    if (receive_buffer > 0) {
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws_.next_layer().bind(tcp::endpoint(source, 0));
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings_.fetch_add(1);
      if (kind == websocket::frame_type::pong) pongs_.fetch_add(1);
    });
    thread_ = std::thread([this] { ioc_.run(); });
    if (reading) start_reading();
  }
  ~TestPeer() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
    work_.reset();
    thread_.join();
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  void start_reading() {
    asio::post(ioc_, [this] { read_next(); });
  }

  // Sends one binary (or text) message; true when it was written.
  bool send(const crdt::Bytes& frame, bool binary = true) {
    std::promise<bool> done;
    asio::post(ioc_, [&] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(frame.data(), frame.size()),
                      [&](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return done.get_future().get();
  }
  bool send(const crdt::SyncMessage& message) { return send(crdt::encode_sync_message(message)); }

  // Writes `bytes` to the socket as they are, beside the WebSocket layer: frames it would not
  // make. True when they were written.
  bool send_raw(const crdt::Bytes& bytes) {
    std::promise<bool> done;
    asio::post(ioc_, [&] {
      asio::async_write(ws_.next_layer(), asio::buffer(bytes),
                        [&](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return done.get_future().get();
  }

  // Sends one empty ping; true when it was written. Its pong counts in `pongs` once read.
  bool ping() {
    std::promise<bool> done;
    asio::post(ioc_,
               [&] { ws_.async_ping({}, [&](beast::error_code ec) { done.set_value(!ec); }); });
    return done.get_future().get();
  }

  // The next binary message, or none when none came within `limit` or the connection ended. The
  // limit is the tests' one generous deadline: a room of several megabytes sent to a peer under a
  // sanitizer on a busy 2-core machine took over ten seconds.
  std::optional<crdt::Bytes> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    crdt::Bytes out = std::move(messages_.front());
    messages_.pop_front();
    return out;
  }
  // The next binary message decoded as one sync message (the host sends one per frame).
  std::optional<crdt::SyncMessage> next_message(
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto frame = next(limit);
    if (!frame) return std::nullopt;
    auto decoded = crdt::decode_sync_messages(*frame);
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok() || decoded->messages.size() != 1) {
      std::string hex;
      for (auto b : *frame)
        hex += fmt::format("{:02x} ", b);
      ADD_FAILURE() << "not one sync message: " << hex;
      return std::nullopt;
    }
    return std::move(decoded->messages.front());
  }

  // Waits for the end of the connection; false when it is still open after `limit`.
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return ended_; });
  }
  // The close frame the server sent, if any (code 0 when none).
  websocket::close_reason close_reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }
  // Binary messages received and not yet taken.
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  int pings() const { return pings_.load(); }
  int pongs() const { return pongs_.load(); }

  // A polite goodbye: a close frame, then the socket ends.
  void close() {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done.set_value(); });
    });
    done.get_future().get();
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        reason_ = ws_.reason();
        cv_.notify_all();
        return;
      }
      if (ws_.got_binary()) {
        const auto data = buffer_.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        messages_.emplace_back(p, p + data.size());
        cv_.notify_all();
      }
      buffer_.clear();
      asio::post(ioc_, [this] { read_next(); });
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::atomic<int> pings_{0};
  std::atomic<int> pongs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<crdt::Bytes> messages_;  // guarded by mu_
  bool ended_ = false;                // guarded by mu_
  websocket::close_reason reason_;    // guarded by mu_
};

// ---- what a browser sends ----

inline crdt::SyncMessage step1(crdt::StateVector vector = {}) {
  return crdt::SyncStep1{std::move(vector)};
}
inline crdt::SyncMessage update_message(const crdt::Bytes& update) {
  return crdt::SyncUpdate{update};
}
inline crdt::SyncMessage presence(crdt::ClientID client, crdt::Clock clock, std::string state) {
  crdt::AwarenessUpdate update;
  update.clients[client] = crdt::AwarenessUpdateEntry{clock, std::move(state)};
  return crdt::AwarenessMessage{std::move(update)};
}
inline crdt::Bytes frame_of(const std::vector<crdt::SyncMessage>& messages) {
  crdt::Bytes out;
  for (const auto& m : messages)
    crdt::write_sync_message(out, m);
  return out;
}

// The header of a final client frame of kind `opcode` announcing `length` payload bytes, in the
// shortest length form (RFC 6455, 5.2), masked with the key 0 (so the payload reads as written)
// or not masked.
inline crdt::Bytes frame_header(std::uint8_t opcode, std::uint64_t length, bool masked = true) {
  const std::uint8_t mask = masked ? 0x80 : 0;
  crdt::Bytes out{static_cast<std::uint8_t>(0x80 | opcode)};
  if (length < 126) {
    out.push_back(static_cast<std::uint8_t>(mask | length));
  } else if (length <= 0xffff) {
    out.push_back(mask | 126);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  if (masked) out.insert(out.end(), {0, 0, 0, 0});
  return out;
}

// The text "t" of a fresh document after applying `update`.
inline std::string text_after(const crdt::Bytes& update) {
  crdt::Doc doc = crdt::new_doc();
  auto decoded = crdt::decode_update_v1(update);
  EXPECT_TRUE(decoded.ok());
  if (!decoded.ok()) return {};
  {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    EXPECT_TRUE(crdt::apply_update(txn, std::move(decoded).value()).ok());
  }
  return doc_text(doc);
}

// The case files of the test office: every board but those a test takes off the list.
class TestCatalog final : public BoardCatalog {
 public:
  asio::awaitable<bool> lists(const std::string& folder_id) override {
    std::lock_guard lock(mu_);
    co_return unlisted_.count(folder_id) == 0;
  }
  void unlist(const std::string& folder_id) {
    std::lock_guard lock(mu_);
    unlisted_.insert(folder_id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> unlisted_;  // guarded by mu_
};

// A running board server for the office "abc" in a temporary directory, on a loopback port the
// system chose, with short keep-alive times unless a test sets others first.
class WsFixture : public RoomFixture {
 protected:
  void TearDown() override { stop(); }

  void start() {
    tcp::acceptor listener(rt_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    auto started = run([&]() {
      return start_board_server(server(), std::move(listener), office_dir(), "abc", catalog_,
                                options_);
    });
    ASSERT_TRUE(started.ok()) << started.error();
  }
  void stop() {
    run([this]() { return persist_all_rooms(server()); });
  }

  std::unique_ptr<TestPeer> peer(const std::string& path, bool reading = true) {
    return std::make_unique<TestPeer>(port_, path, reading);
  }
  // A peer of the board k2 whose opening (sync step 1, nothing else in an empty room) has been
  // taken.
  std::unique_ptr<TestPeer> joined(const std::string& path = "/office:abc/board:k2") {
    auto p = peer(path);
    auto first = p->next_message();
    EXPECT_TRUE(first && std::holds_alternative<crdt::SyncStep1>(*first));
    return p;
  }

  // The peer's answer to a sync step 1 from an empty document: the whole room as text.
  std::string room_text_seen_by(TestPeer& p) {
    EXPECT_TRUE(p.send(step1()));
    auto reply = p.next_message();
    if (!reply || !std::holds_alternative<crdt::SyncStep2>(*reply)) {
      ADD_FAILURE() << "no sync step 2";
      return {};
    }
    return text_after(std::get<crdt::SyncStep2>(*reply).update);
  }

  WsOptions options_ = [] {
    WsOptions o;
    // Pings come often, but a live peer whose pong is late on a busy machine is not dropped:
    // only the tests about silent peers wait this long.
    o.peer.keepalive_interval = std::chrono::milliseconds(50);
    o.peer.silence_limit = std::chrono::seconds(2);
    o.peer.writer_grace = std::chrono::milliseconds(500);
    o.handshake_timeout = std::chrono::milliseconds(500);
    o.close_reply_timeout = std::chrono::milliseconds(200);
    return o;
  }();
  std::uint16_t port_ = 0;
  std::shared_ptr<TestCatalog> catalog_ = std::make_shared<TestCatalog>();
};

}  // namespace pavlet::testing
