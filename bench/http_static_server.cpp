// Serves a directory with the host's HTTP server, for bench/http_static.sh:
//   http_static_server <root> <port> [workers]
// Runs until SIGINT or SIGTERM, then stops the server as the host does and exits.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "src/api/api_routes.h"
#include "src/async/kit.h"
#include "src/http/http_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root> <port> [workers]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  pavlet::rt::RuntimeOptions options;
  if (argc > 3) options.worker_threads = static_cast<std::size_t>(std::atoi(argv[3]));
  pavlet::rt::Runtime runtime(options);

  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  tcp::acceptor listener(runtime.executor());
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(std::atoi(argv[2])));
  listener.open(endpoint.protocol());
  listener.set_option(tcp::acceptor::reuse_address(true));
  listener.bind(endpoint);
  listener.listen(1024);

  pavlet::HostContext context;
  context.web_root = argv[1];
  context.office_dir = argv[1];
  auto router = pavlet::build_router(context, nullptr);
  pavlet::rt::CancellationToken stop;
  pavlet::rt::TaskTracker tracker;
  tracker.spawn(runtime.executor(), pavlet::serve_http(std::move(listener), router, stop));
  std::printf("serving %s on 127.0.0.1:%s with %zu workers\n", argv[1], argv[2],
              runtime.worker_count());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  stop.cancel();
  tracker.close();
  (void)runtime.block_on(tracker.wait());
  runtime.shutdown();
  return 0;
}
