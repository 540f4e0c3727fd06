// The WebSocket connections each peer address holds, within a cap: the board server's accept loop
// takes a place for every connection it accepts, and closes one whose address has none left, so
// one peer cannot hold the host's memory and descriptors with ever more connections.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace pavlet {

class AddressPlaces {
  struct State {
    std::mutex mu;
    std::unordered_map<boost::asio::ip::address, std::size_t> held;  // guarded by mu
  };

 public:
  // One connection's place; given back when it is destroyed. Move-only.
  class Place {
   public:
    Place(std::shared_ptr<State> state, boost::asio::ip::address address)
        : state_(std::move(state)), address_(std::move(address)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { give_back(); }

   private:
    void give_back();
    std::shared_ptr<State> state_;
    boost::asio::ip::address address_;
  };

  explicit AddressPlaces(std::size_t per_address)
      : per_address_(per_address), state_(std::make_shared<State>()) {}

  // A place for one more connection from `address`; none when it holds all of its places.
  std::optional<Place> take(const boost::asio::ip::address& address);

 private:
  const std::size_t per_address_;
  std::shared_ptr<State> state_;
};

}  // namespace pavlet
