// The command that looks for other hosts on the local network.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/host/server_state.h"

namespace pavlet {

// The other hosts the announcer's browse finds (3 s, one blocking job), as a compact JSON
// array; only a failed job fails ("discover task failed: {}"), a browse that finds nothing or
// cannot start answers an empty array.
boost::asio::awaitable<Result<std::string, std::string>> discover_hosts(ServerState& state);

}  // namespace pavlet
