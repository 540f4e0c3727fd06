// A host's mDNS side on its own (the host's real announcer), for the tests that put two hosts on
// a link (network namespaces joined by a veth pair). Prints one JSON object per line on standard
// output.
//
//   mdns_peer [--announce OFFICE_ID --http PORT --ws PORT] [--discover] [--watch]
//             [--hold SECONDS]
//
//   --announce  announces the host as the host servers do; prints {"announced": FULL_NAME}, or
//               exits with status 2 when nothing was announced
//   --discover  lists the other hosts once, as the desktop command does:
//               {"discovered": [DiscoveredHost...]}
//   --watch     browses and prints every change: {"resolved": {...}} or {"removed": FULL_NAME}
//   --hold      keeps running this long (default 0), ending early on SIGTERM or SIGINT; each
//               SIGUSR1 meanwhile lists the other hosts again, as --discover does
// At the end the announcement is withdrawn (goodbye sent) and {"withdrawn": true} printed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/json_reader.h"
#include "src/host/mdns.h"

namespace {

using pavlet::json::Value;

std::mutex out_mu;

void print(const Value& v) {
  std::lock_guard lock(out_mu);
  std::cout << pavlet::json::compact(v) << std::endl;
}

void print_discovered(pavlet::MdnsAnnouncer& announcer) {
  Value list = Value::array();
  for (const auto& host : announcer.discover())
    list.push_back(pavlet::discovered_host_value(host));
  print(Value{{"discovered", list}});
}

int usage() {
  std::cerr << "usage: mdns_peer [--announce OFFICE_ID --http PORT --ws PORT] [--discover] "
               "[--watch] [--hold SECONDS]\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> office;
  int http = 0, ws = 0;
  bool discover = false, watch = false;
  double hold = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--announce" && has_value) {
      office = argv[++i];
    } else if (arg == "--http" && has_value) {
      http = std::atoi(argv[++i]);
    } else if (arg == "--ws" && has_value) {
      ws = std::atoi(argv[++i]);
    } else if (arg == "--hold" && has_value) {
      hold = std::atof(argv[++i]);
    } else if (arg == "--discover") {
      discover = true;
    } else if (arg == "--watch") {
      watch = true;
    } else {
      return usage();
    }
  }

  // The signals are taken synchronously below; every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1})
    sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  pavlet::MdnsAnnouncer announcer;
  if (office) {
    announcer.announce(pavlet::Announcement{*office, static_cast<std::uint16_t>(http),
                                            static_cast<std::uint16_t>(ws)});
    auto guard = announcer.slot().lock();
    if (!guard->has_value()) return 2;
    print(Value{{"announced", (*guard)->full_name}});
  }
  if (discover) print_discovered(announcer);

  std::shared_ptr<pavlet::mdns::MdnsDaemon> watcher;
  std::thread watching;
  if (watch) {
    auto made = pavlet::mdns::MdnsDaemon::create();
    if (!made.ok()) {
      std::cerr << made.error() << "\n";
      return 1;
    }
    watcher = *made;
    auto browse = watcher->browse(pavlet::mdns::Name::from_text(pavlet::kMdnsServiceType));
    if (!browse.ok()) {
      std::cerr << browse.error() << "\n";
      return 1;
    }
    watching = std::thread([events = browse->events] {
      pavlet::mdns::BrowseEvent event;
      const auto never = std::chrono::steady_clock::time_point::max();
      while (events->next(never, event) == pavlet::mdns::BrowseEvents::Wait::kEvent) {
        if (const auto* r = std::get_if<pavlet::mdns::ServiceResolved>(&event)) {
          Value v = pavlet::discovered_host_value(pavlet::discovered_host_from(*r));
          v["txt"] = r->txt;
          print(Value{{"resolved", v}});
        } else if (const auto* gone = std::get_if<pavlet::mdns::ServiceRemoved>(&event)) {
          print(Value{{"removed", gone->full_name}});
        }
      }
    });
  }

  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(hold));
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    const int got = sigtimedwait(&signals, nullptr, &ts);
    if (got == SIGUSR1) {
      print_discovered(announcer);
    } else if (got == SIGTERM || got == SIGINT) {
      break;
    }
  }

  if (watcher) {
    (void)watcher->shutdown();
    watching.join();
  }
  if (office) {
    announcer.withdraw();
    print(Value{{"withdrawn", true}});
  }
  return 0;
}
