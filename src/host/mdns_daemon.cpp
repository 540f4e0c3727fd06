/*
 * Runs all multicast DNS traffic of the host on one thread that drives an io_context. Public calls
 * from other threads are posted to that thread as handlers, which is why the core's sockets,
 * interface map, plans and subscribers carry no lock. A waiting packet is read, decoded and passed
 * either to the responder, whose reply is sent back, or to the browser, whose events are copied
 * into the queue of each matching browse. A repeating timer sends planned repeats, expires browser
 * records and rereads the interfaces. One mutex orders requests against shutdown, so nothing is
 * posted behind the stop handler.
 */
#include "src/host/mdns_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/base/log.h"
#include "src/host/mdns_net.h"

namespace pavlet::mdns {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// This is also the resolution of planned sends: a repeat due after 1000 ms leaves on the first
// tick at or after that moment.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kInterfacePoll = std::chrono::seconds(3);
constexpr auto kRepeat = std::chrono::seconds(1);
// Packets handled per wake-up before the other work gets a turn.
constexpr int kPacketsPerWake = 64;

const std::string kShutDown = "mDNS daemon is shut down";

// Reads errno itself, so it has to be called straight after the call that failed.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

in_addr in_addr_of(const Ipv4& a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.data(), 4);
  return out;
}

}  // namespace

// --- BrowseEvents -----------------------------------------------------------------------------

BrowseEvents::Wait BrowseEvents::next(Clock::time_point deadline, BrowseEvent& out) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and events pushed before the wait began. With a
  // deadline already past, the call returns at once but still hands out a queued event.
  cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || ended_; });
  // The queue is checked before `ended_`, so events pushed before the end are still delivered, and
  // kEnded comes only once the queue is empty.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::kEvent;
  }
  return ended_ ? Wait::kEnded : Wait::kTimedOut;
}

void BrowseEvents::push(BrowseEvent event) {
  {
    std::lock_guard lock(mu_);
    // When the queue is full the new event is the one dropped; the 1024 older ones stay in order.
    if (ended_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken reader does not run straight into a held
  // mutex.
  cv_.notify_all();
}

void BrowseEvents::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// --- The daemon's thread ----------------------------------------------------------------------

class MdnsDaemon::Core {
 public:
  Core() : socket_(io_), timer_(io_), work_(asio::make_work_guard(io_)) {}

  asio::io_context& io() { return io_; }

  // Called by create() before the daemon's thread exists, so it may touch the socket from the
  // caller's thread.
  support::Status<std::string> open() {
    boost::system::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (ec) return support::Err{"socket: " + ec.message()};
    const int fd = socket_.native_handle();
    const int one = 1;
    const unsigned char ttl = 255;
    const unsigned char loop = 1;
    const int unicast_ttl = 255;
    const int zero = 0;
    struct Option {
      int level, name;
      const void* value;
      socklen_t size;
      const char* what;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, "SO_REUSEADDR"},
        {SOL_SOCKET, SO_REUSEPORT, &one, sizeof one, "SO_REUSEPORT"},
        {IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, "IP_MULTICAST_TTL"},
        {IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, "IP_MULTICAST_LOOP"},
        {IPPROTO_IP, IP_TTL, &unicast_ttl, sizeof unicast_ttl, "IP_TTL"},
        {IPPROTO_IP, IP_PKTINFO, &one, sizeof one, "IP_PKTINFO"},
        // Only the groups this socket joins, not every group some socket of the host joined.
        {IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero, "IP_MULTICAST_ALL"},
    };
    // The options go on before bind because the two reuse options only help share the port if they
    // are set by then. IP_PKTINFO makes the kernel report the arrival interface, which read_one()
    // needs.
    for (const auto& o : options) {
      if (::setsockopt(fd, o.level, o.name, o.value, o.size) != 0)
        return support::Err{errno_text(o.what)};
    }
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
    if (ec) return support::Err{"bind 0.0.0.0:5353: " + ec.message()};
    return support::Unit{};
  }

  // Interfaces are read first because handle() drops packets from any interface that is not in the
  // map.
  void start() {
    poll_interfaces(Clock::now());
    receive();
    arm_tick();
  }

  support::Status<std::string> add(ServiceInfo service) {
    if (stopped_) return support::Err{kShutDown};
    // Taken before the service is moved into the responder; the plans below need it.
    const Name full = service.full_name();
    PAVLET_TRY(responder_.add(std::move(service)));
    const auto now = Clock::now();
    // This plan is due at once and is sent by run_due() in this same handler; the second stays in
    // `planned_` for a later tick.
    plan(now, Planned::kAnnounce, full, std::nullopt);
    plan(now + kRepeat, Planned::kAnnounce, full, std::nullopt);
    run_due(now);
    return support::Unit{};
  }

  // A repeat announcement still planned for this name may stay behind; run_due() then finds no
  // such service and sends nothing.
  void remove(const Name& full_name) {
    auto removed = responder_.remove(full_name);
    if (!removed) return;
    for (const auto& [index, iface] : interfaces_)
      send_multicast(responder_.goodbye(*removed, iface.nets), iface);
  }

  Browse browse(const Name& type) {
    // Ids start at 1, so the 0 of a default Browse matches no subscriber.
    Browse b{++last_browse_, type, std::make_shared<BrowseEvents>()};
    if (stopped_) {
      b.events->end();
      return b;
    }
    subscribers_.emplace(b.id, b);
    // Each subscriber makes one watch, matched by one unwatch in stop_browse() or left in place
    // when the daemon stops.
    browser_.watch(type);
    // Subscribing and queueing the known services happen in one handler, so no packet can be
    // handled in between and later changes queue up behind these.
    for (auto& resolved : browser_.resolved(type))
      b.events->push(std::move(resolved));
    const auto now = Clock::now();
    plan(now, Planned::kQuery, type, std::nullopt);
    plan(now + kRepeat, Planned::kQuery, type, std::nullopt);
    run_due(now);
    return b;
  }

  void stop_browse(std::uint64_t id) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    // The reader shares ownership of the events, so it can still drain them after the subscriber
    // is erased.
    it->second.events->end();
    browser_.unwatch(it->second.type);
    subscribers_.erase(it);
  }

  void stop() {
    if (stopped_) return;
    // The front is taken anew each time because remove() shortens the list. This comes before the
    // socket is closed, as the goodbyes go out through it.
    while (!responder_.services().empty())
      remove(responder_.services().front().full_name());
    for (auto& [id, s] : subscribers_)
      s.events->end();
    subscribers_.clear();
    // Set before the cancel and close, because a timer or socket handler may already be queued
    // with a success code; the flag keeps it from working or arming again.
    stopped_ = true;
    timer_.cancel();
    boost::system::error_code ec;
    socket_.close(ec);
    // Without the guard, run() returns once the remaining handlers are done, which ends the
    // thread.
    work_.reset();
  }

 private:
  struct Planned {
    enum Kind { kAnnounce, kQuery };
    Clock::time_point at;
    Kind kind;
    // The full service name for kAnnounce, the browsed type for kQuery.
    Name name;
    std::optional<unsigned> iface;  // all interfaces when none
  };
  struct Source {
    Ipv4 address{};
    std::uint16_t port = 0;
    // Stays 0 when the packet carried no interface information; kernel indexes start at 1, so
    // handle() then drops it.
    unsigned iface = 0;
  };

  void plan(Clock::time_point at, Planned::Kind kind, const Name& name,
            std::optional<unsigned> iface) {
    planned_.push_back(Planned{at, kind, name, iface});
  }

  void run_due(Clock::time_point now) {
    std::vector<Planned> due;
    // Due entries are moved out before anything is sent. With plans at 0 s and 1 s and two
    // interfaces, a run at 0 s sends two packets and keeps the second plan.
    std::erase_if(planned_, [&](Planned& p) {
      if (p.at > now) return false;
      due.push_back(std::move(p));
      return true;
    });
    for (const auto& p : due) {
      for (const auto& [index, iface] : interfaces_) {
        if (p.iface && *p.iface != index) continue;
        if (p.kind == Planned::kAnnounce) {
          // The service is looked up by name at send time, so the announcement carries its current
          // state, built with the addresses of this interface.
          for (const auto& s : responder_.services()) {
            if (s.full_name() == p.name)
              send_multicast(ServiceResponder::announcement(s, iface.nets), iface);
          }
        } else if (browsing(p.name)) {
          // The unicast-response bit is off, so answers are asked for by multicast.
          Message query;
          query.questions.push_back(Question{p.name, kTypePtr, kClassIn, false});
          send_multicast(query, iface);
        }
      }
    }
  }

  bool browsing(const Name& type) const {
    for (const auto& [id, s] : subscribers_) {
      if (s.type == type) return true;
    }
    return false;
  }

  // Armed again only after tick() has returned, so ticks never overlap and the period is 250 ms
  // plus the time the work took.
  void arm_tick() {
    timer_.expires_after(kTick);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_) return;
      tick();
      arm_tick();
    });
  }

  void tick() {
    const auto now = Clock::now();
    // Polling precedes run_due() so that sends planned for a new interface, due at this same
    // `now`, leave in this tick.
    if (now >= next_poll_) poll_interfaces(now);
    run_due(now);
    if (!browser_.watching()) return;
    // Runs before the follow-up questions are collected, so subscribers hear of expiry even when
    // there is nothing to ask.
    dispatch(browser_.expire(now));
    Message query;
    query.questions = browser_.follow_ups(now);
    if (query.questions.empty()) return;
    for (const auto& [index, iface] : interfaces_)
      send_multicast(query, iface);
  }

  void poll_interfaces(Clock::time_point now) {
    next_poll_ = now + kInterfacePoll;
    std::map<unsigned, NetInterface> fresh;
    for (auto& iface : multicast_interfaces())
      fresh.emplace(iface.index, std::move(iface));
    for (const auto& [index, iface] : interfaces_) {
      if (!fresh.count(index)) membership(IP_DROP_MEMBERSHIP, index);
    }
    for (const auto& [index, iface] : fresh) {
      auto old = interfaces_.find(index);
      // An unchanged interface needs nothing. One with the same index but different contents keeps
      // its membership, which is tied to the index, and only has its sends planned again.
      if (old != interfaces_.end() && old->second == iface) continue;
      if (old == interfaces_.end()) membership(IP_ADD_MEMBERSHIP, index);
      // The interface is new or its addresses changed: what was said on it is said again.
      for (const auto& s : responder_.services()) {
        plan(now, Planned::kAnnounce, s.full_name(), index);
        plan(now + kRepeat, Planned::kAnnounce, s.full_name(), index);
      }
      for (const auto& [id, s] : subscribers_) {
        plan(now, Planned::kQuery, s.type, index);
        plan(now + kRepeat, Planned::kQuery, s.type, index);
      }
    }
    // Replaced last, since both loops compare against the previous list.
    interfaces_ = std::move(fresh);
  }

  void membership(int option, unsigned index) {
    ip_mreqn req{};
    req.imr_multiaddr = in_addr_of(kGroup);
    req.imr_ifindex = static_cast<int>(index);
    // EADDRINUSE on a join means the socket is already a member, so it is not logged. Other
    // failures are logged and the remaining interfaces carry on.
    if (::setsockopt(socket_.native_handle(), IPPROTO_IP, option, &req, sizeof req) != 0 &&
        errno != EADDRINUSE) {
      log::module("mdns")->debug("mDNS: group membership on interface {}: {}", index,
                                 std::strerror(errno));
    }
  }

  void receive() {
    // Waits for readability only; the read itself is done with recvmsg, which also yields the
    // control data naming the interface. Packets beyond the batch of 64 are left for the next
    // wait, so timers and posted requests get their turn.
    socket_.async_wait(asio::ip::udp::socket::wait_read, [this](boost::system::error_code ec) {
      if (ec || stopped_) return;
      for (int i = 0; i < kPacketsPerWake && !stopped_; ++i) {
        if (!read_one()) break;
      }
      if (!stopped_) receive();
    });
  }

  // Reads one waiting packet and handles it; false when none was waiting.
  bool read_one() {
    sockaddr_in from{};
    // Aligned for cmsghdr because the CMSG macros read the headers in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return false;
    // Returns true although the packet is dropped: it was taken off the socket, and more may be
    // waiting behind it.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || from.sin_family != AF_INET) return true;
    Source source;
    std::memcpy(source.address.data(), &from.sin_addr.s_addr, 4);
    source.port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        // Copied out because the control data need not be aligned for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        source.iface = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    handle(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)), source);
    return true;
  }

  void handle(std::span<const std::uint8_t> packet, const Source& source) {
    auto iface = interfaces_.find(source.iface);
    // The sender's address must lie in a subnet of the interface the packet came in on; this is
    // checked before any decoding.
    if (iface == interfaces_.end() || !on_link(iface->second.nets, source.address)) return;
    auto message = decode_message(packet);
    if (!message.ok()) return;
    // Both opcode and response code must be zero: flags 0x8400 pass, while 0x8403 leaves 3 after
    // the mask and is dropped.
    if ((message->flags & (kOpcodeMask | kRcodeMask)) != 0) return;
    if (!message->is_response()) {
      // A query from a port other than 5353 comes from a plain DNS resolver, which listens on its
      // own port, so the reply goes straight back there.
      const bool legacy = source.port != kPort;
      auto reply = responder_.answer(*message, iface->second.nets, legacy);
      if (!reply) return;
      // One question without the unicast-response bit is enough to send the whole reply to the
      // group.
      const bool unicast =
          legacy || std::all_of(message->questions.begin(), message->questions.end(),
                                [](const Question& q) { return q.unicast_response; });
      if (unicast) {
        send_to(*reply, source.address, source.port);
      } else {
        send_multicast(*reply, iface->second);
      }
      return;
    }
    // Answers count only from the mDNS port.
    if (source.port != kPort || !browser_.watching()) return;
    dispatch(browser_.on_response(*message, source.address, Clock::now()));
  }

  void dispatch(const std::vector<TypedEvent>& events) {
    for (const auto& e : events) {
      for (auto& [id, s] : subscribers_) {
        // Keys are lower case, so types differing only in letter case match, and each browse of
        // the type gets its own copy of the event.
        if (s.type.key() == e.type_key) s.events->push(e.event);
      }
    }
  }

  // The message on the wire; without its additional records when it is too large with them.
  std::optional<std::vector<std::uint8_t>> wire_of(const Message& m) {
    auto wire = encode_message(m);
    // Any encoding error leads to the retry, not just size; a bad name among the answers fails
    // again and the message is given up.
    if (!wire.ok() && !m.additionals.empty()) {
      Message shorter = m;
      shorter.additionals.clear();
      wire = encode_message(shorter);
    }
    if (!wire.ok()) {
      log::module("mdns")->debug("mDNS: message not sent: {}", wire.error());
      return std::nullopt;
    }
    return std::move(wire).value();
  }

  void send_multicast(const Message& m, const NetInterface& iface) {
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(iface.index);
    // The outgoing interface is a setting of the one shared socket, so it is set before each
    // multicast send. On failure nothing is sent, since the packet would leave by the interface
    // chosen last.
    if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
      log::module("mdns")->debug("mDNS: cannot send on {}: {}", iface.name, std::strerror(errno));
      return;
    }
    send_to(m, kGroup, kPort);
  }

  void send_to(const Message& m, const Ipv4& address, std::uint16_t port) {
    auto wire = wire_of(m);
    if (!wire) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = in_addr_of(address);
    // MSG_DONTWAIT keeps a full send buffer from stalling the daemon's thread; the packet is lost
    // and logged instead.
    if (::sendto(socket_.native_handle(), wire->data(), wire->size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      log::module("mdns")->debug("mDNS: send to {}: {}", ipv4_text(address), std::strerror(errno));
    }
  }

  struct Subscriber {
    std::uint64_t id;
    Name type;
    std::shared_ptr<BrowseEvents> events;
    Subscriber(const Browse& b) : id(b.id), type(b.type), events(b.events) {}
  };

  // Declared before the socket, timer and work guard, which are built on it and must be destroyed
  // before it.
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // The extra byte lets a 9001-byte packet arrive whole and reach decode_message with its true
  // size; anything longer is flagged as truncated and dropped in read_one().
  std::array<std::uint8_t, kMaxPacket + 1> buffer_{};
  std::map<unsigned, NetInterface> interfaces_;
  Clock::time_point next_poll_{};
  ServiceResponder responder_;
  ServiceBrowser browser_;
  std::map<std::uint64_t, Subscriber> subscribers_;
  std::uint64_t last_browse_ = 0;
  std::vector<Planned> planned_;
  bool stopped_ = false;
};

// --- MdnsDaemon -------------------------------------------------------------------------------

MdnsDaemon::MdnsDaemon(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Result<std::shared_ptr<MdnsDaemon>> MdnsDaemon::create() {
  auto core = std::make_unique<Core>();
  PAVLET_TRY(core->open());
  std::shared_ptr<MdnsDaemon> daemon(new MdnsDaemon(std::move(core)));
  Core* c = daemon->core_.get();
  // Posted before the thread starts and before any caller holds the daemon, so start() runs ahead
  // of every request.
  asio::post(c->io(), [c] { c->start(); });
  // The thread holds a plain pointer, not a share of the daemon, so it does not keep the daemon
  // alive; the destructor joins before `core_` is freed.
  daemon->thread_ = std::thread([c] {
    // A handler that throws loses its own work only: callers waiting on the thread are still
    // answered, and the daemon ends only once shut down.
    for (;;) {
      try {
        c->io().run();
        return;
      } catch (const std::exception& e) {
        log::module("mdns")->error("mDNS daemon: {}", e.what());
      }
    }
  });
  return daemon;
}

MdnsDaemon::~MdnsDaemon() {
  (void)shutdown();
  // The join returns once the stop handler has run, so it must not happen on the daemon's own
  // thread.
  if (thread_.joinable()) thread_.join();
}

template <typename T, typename F>
Result<T> MdnsDaemon::on_thread(F fn) {
  std::future<T> result;
  {
    // Held across both the check and the post, so a request is either refused or queued ahead of
    // stop(). It is released before the wait below.
    std::lock_guard lock(post_mu_);
    if (shut_down_) return support::Err{kShutDown};
    auto promise = std::make_shared<std::promise<T>>();
    result = promise->get_future();
    // The outer `promise` goes away with this block, leaving the handler as sole owner. If `fn`
    // throws, the promise dies without a value and the waiting caller is woken by a future_error.
    asio::post(core_->io(), [promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return support::Err{kShutDown};
  }
}

support::Status<std::string> MdnsDaemon::register_service(ServiceInfo service) {
  auto done = on_thread<support::Status<std::string>>(
      [c = core_.get(), s = std::move(service)]() mutable { return c->add(std::move(s)); });
  // The outer result tells whether the request ran on the thread, the inner one whether add()
  // accepted the service.
  if (!done.ok()) return support::Err{std::move(done).error()};
  return std::move(done).value();
}

Result<std::future<void>> MdnsDaemon::unregister(const Name& full_name) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  std::lock_guard lock(post_mu_);
  if (shut_down_) return support::Err{kShutDown};
  asio::post(core_->io(), [c = core_.get(), full_name, promise] {
    // An unknown name makes this a no-op, and the future still becomes ready.
    c->remove(full_name);
    promise->set_value();
  });
  return future;
}

Result<Browse> MdnsDaemon::browse(const Name& type) {
  return on_thread<Browse>([c = core_.get(), type] { return c->browse(type); });
}

support::Status<std::string> MdnsDaemon::stop_browse(const Browse& browse) {
  std::lock_guard lock(post_mu_);
  if (shut_down_) return support::Err{kShutDown};
  // Returns without waiting, so a reader may still receive events until the daemon's thread gets
  // to this handler.
  asio::post(core_->io(), [c = core_.get(), id = browse.id] { c->stop_browse(id); });
  return support::Unit{};
}

support::Status<std::string> MdnsDaemon::shutdown() {
  std::lock_guard lock(post_mu_);
  if (shut_down_) return support::Err{kShutDown};
  // Set under the same lock as the post, so stop() is queued behind every request accepted
  // earlier.
  shut_down_ = true;
  asio::post(core_->io(), [c = core_.get()] { c->stop(); });
  return support::Unit{};
}

}  // namespace pavlet::mdns
