// A frame size limit for the board server's WebSocket streams. Beast bounds a whole message but
// not one frame, and keeps no hook where a frame header could be looked at; so the TCP socket
// under the WebSocket stream follows the frame headers in the bytes it hands up, and a read that
// brings the header of a frame longer than the limit fails at once, before its payload arrives.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace pavlet {

namespace asio = boost::asio;

// Follows WebSocket frame headers (RFC 6455, 5.2) through the bytes one side sends, in order,
// in pieces of any size. Only lengths are looked at: the WebSocket layer above checks the rest.
class FrameSizeWatch {
 public:
  explicit FrameSizeWatch(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Takes the next `n` bytes and tells how many of them come before the first header of a
  // frame whose payload is over the limit (all `n` when there is none; 0 once over).
  std::size_t see(const std::uint8_t* data, std::size_t n);
  bool over() const { return over_; }

 private:
  std::uint64_t max_payload_;
  std::array<std::uint8_t, 14> header_{};
  std::size_t have_ = 0;  // header bytes taken so far
  std::size_t need_ = 2;  // header bytes known to be needed
  std::uint64_t payload_left_ = 0;
  bool over_ = false;
};

// A TCP socket that, once told to watch frames (after the upgrade: the request before it is no
// frame), ends its reads at the header of a frame over the limit: what came before that header
// is handed up as usual, and the read that would start at it fails with
// asio::error::message_size. Writes and everything else go to the socket unchanged. Only
// asynchronous reads and writes are offered: the board server uses no other.
class FrameLimitedSocket {
 public:
  using socket_type = asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  explicit FrameLimitedSocket(socket_type socket) : socket_(std::move(socket)) {}

  // From now on every byte read is part of a frame; a limit of 0 leaves them unwatched.
  void watch_frames(std::uint64_t max_frame_payload) {
    watch_ = FrameSizeWatch(max_frame_payload);
    watching_ = max_frame_payload > 0;
  }

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  const socket_type& next_layer() const { return socket_; }
  void close(boost::system::error_code& ec) { socket_.close(ec); }
  void shutdown(socket_type::shutdown_type what, boost::system::error_code& ec) {
    socket_.shutdown(what, ec);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, socket_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Cuts a read of `n` bytes at the header of a frame over the limit; a read left with nothing
  // fails.
  template <typename MutableBuffers>
  std::size_t checked(const MutableBuffers& buffers, std::size_t n, boost::system::error_code& ec) {
    if (ec || !watching_) return n;
    std::size_t left = n;
    std::size_t passed = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         left > 0 && it != asio::buffer_sequence_end(buffers) && !watch_.over(); ++it) {
      const asio::mutable_buffer piece(*it);
      const std::size_t used = std::min(left, piece.size());
      passed += watch_.see(static_cast<const std::uint8_t*>(piece.data()), used);
      left -= used;
    }
    if (passed == 0 && n > 0 && watch_.over()) ec = asio::error::message_size;
    return passed;
  }

  template <typename MutableBuffers>
  struct ReadOp {
    FrameLimitedSocket* self_socket;
    MutableBuffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (self_socket->watch_.over()) {
          // The bytes before the frame were handed up; this read starts at its header.
          asio::post(self_socket->socket_.get_executor(), std::move(self));
          return;
        }
        self_socket->socket_.async_read_some(buffers, std::move(self));
        return;
      }
      if (self_socket->watch_.over() && n == 0 && !ec) {
        self.complete(asio::error::message_size, 0);
        return;
      }
      n = self_socket->checked(buffers, n, ec);
      self.complete(ec, n);
    }
  };

  socket_type socket_;
  FrameSizeWatch watch_{0};
  bool watching_ = false;
};

// The WebSocket layer tears a connection down through its socket; this one's is the TCP
// socket's.
inline void teardown(boost::beast::role_type role, FrameLimitedSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(),
                                          std::forward<Handler>(handler));
}

}  // namespace pavlet
