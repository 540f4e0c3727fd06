// The host's own mDNS responder and browser: one UDP socket on 0.0.0.0:5353 (shared with any
// other responder on the machine through SO_REUSEADDR and SO_REUSEPORT), joined to 224.0.0.251
// on every IPv4 interface that is up and multicast-capable, and an io_context on a thread of its
// own. It answers for the services registered with it and resolves the service types browsed
// through it; no system daemon and no message bus are involved.
//
// Each packet goes out on one interface chosen explicitly (never by a default route), with TTL
// 255 and loopback on, so the host's own browser hears its own responder. Packets from senders
// outside the subnets of the interface they came in on are dropped. The interface list is read
// again every few seconds; a new interface gets the announcements and queries it missed.
//
// The calls below are made from any thread but the daemon's own; the ones that wait, wait for
// the daemon's thread to take the request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/host/mdns_browser.h"
#include "src/host/mdns_codec.h"
#include "src/host/mdns_responder.h"

namespace pavlet::mdns {

// The events of one browse, handed from the daemon's thread to whoever reads them.
class BrowseEvents {
 public:
  // Events beyond this many unread ones are dropped.
  static constexpr std::size_t kMaxQueued = 1024;
  enum class Wait { kEvent, kTimedOut, kEnded };

  // Waits for the next event until `deadline`. kEnded once the browse has stopped (or the daemon
  // shut down) and every event before that was read.
  Wait next(std::chrono::steady_clock::time_point deadline, BrowseEvent& out);

  void push(BrowseEvent event);
  void end();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> queue_;
  bool ended_ = false;
};

struct Browse {
  std::uint64_t id = 0;
  Name type;
  std::shared_ptr<BrowseEvents> events;
};

class MdnsDaemon {
 public:
  // Opens and binds the socket and starts the daemon's thread. Fails when the socket cannot be
  // opened, set up or bound.
  static Result<std::shared_ptr<MdnsDaemon>> create();
  // Shuts down when that was not asked for yet, and waits for the daemon's thread to end.
  ~MdnsDaemon();
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;

  // Registers a service and announces it twice, one second apart, on every interface.
  support::Status<std::string> register_service(ServiceInfo service);
  // Sends the goodbye of a registered service (every record with TTL 0) and forgets it. The
  // future becomes ready once the goodbye is out (at once for a name not registered).
  Result<std::future<void>> unregister(const Name& full_name);
  // Starts a browse of `type`: the services resolved so far come first, then a query goes out at
  // once and another a second later, and every change is told until the browse stops.
  Result<Browse> browse(const Name& type);
  // Ends that browse (other browses of the same type go on); its events end.
  support::Status<std::string> stop_browse(const Browse& browse);
  // Sends the goodbyes of the services still registered, ends every browse and closes the
  // socket, without waiting for it. Fails when the daemon is shut down already.
  support::Status<std::string> shutdown();

 private:
  class Core;
  explicit MdnsDaemon(std::unique_ptr<Core> core);

  // Runs `fn` on the daemon's thread and gives its result; an error once shut down.
  template <typename T, typename F>
  Result<T> on_thread(F fn);

  std::unique_ptr<Core> core_;
  std::thread thread_;
  std::mutex post_mu_;  // orders requests against the shutdown
  bool shut_down_ = false;
};

}  // namespace pavlet::mdns
