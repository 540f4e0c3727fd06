// The commands that hand long work to the running host: looking for other hosts on the local
// network, and the backup of the open office.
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

// The backup of the office the host serves into `target_dir` in `format` ("markdown", "md" or
// "json"), answered as the compact JSON of its report; the failures are the export's own texts.
boost::asio::awaitable<Result<std::string, std::string>> backup_all_folders(ServerState& state,
                                                                            std::string format,
                                                                            std::string target_dir);

}  // namespace pavlet
