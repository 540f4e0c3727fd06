// The files a seed puts on disk before its case file is listed: the new board's directory and
// the media its board refers to, hard-linked (or, where the file system refuses the link,
// copied) from the case files that hold them; and taking exactly those away again when the
// seed fails. Only what the seed itself created goes: a board directory that was there before
// keeps everything it held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_error.h"
#include "src/api/seed_request.h"
#include "src/base/fsx.h"
#include "src/base/result.h"

namespace pavlet {

// What a seed has created so far.
struct SeedLeftovers {
  std::filesystem::path board_dir;  // <office>/boards/<new id>
  bool made_board_dir = false;      // the seed created it: all of it goes
  // Otherwise only these go: the files it linked or copied, the directories it created
  // (parents first; removed only when empty) and the room's database directory when the room
  // made it.
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;
  std::optional<std::filesystem::path> room_dir;
};

// Creates <office>/boards (with its parents) and then <office>/boards/<new id>, noting in
// `made` whether this call created the latter. Blocking.
IoStatus make_board_dir(const std::filesystem::path& office_dir, const std::string& new_id,
                        SeedLeftovers& made, Env& env);

// Links the stored file of `ref` and its board copy into the media of the same kind below
// `made.board_dir` (made by `make_board_dir`), under the same names. A reference whose file is not
// stored is only logged ("No stored file for {}/{}/{}", warn, target "app_lib::media"); a
// destination that exists is kept as it is; a source without a board copy links the original alone.
// When the hard link fails the file is copied, if the office's volume keeps 2 GiB free beyond it
// (`insufficient_storage` otherwise). A directory that cannot be made or a copy that fails is
// `failed`. Every file and directory it creates is noted in `made`. File work on the blocking pool.
boost::asio::awaitable<Status<ApiError>> link_media(std::filesystem::path office_dir,
                                                    const MediaRef& ref, SeedLeftovers& made,
                                                    Env& env);

// Removes what `made` lists, ignoring every failure. Blocking.
void remove_leftovers(const SeedLeftovers& made, Env& env);

}  // namespace pavlet
