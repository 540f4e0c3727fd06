// The reduced JPEG copy of a stored image that boards show ("<id>.board.jpg" beside it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/fsx.h"

namespace pavlet {

struct BoardCopyOptions {
  Env* env = &Env::real();  // the copy's file steps
  // Called just before the original's pixels are decoded (after every check that refuses
  // without decoding).
  std::function<void()> on_decode;
};

// Writes the board copy of `original` (an image stored in `dir` under `id`) whose longer side is
// `longest`, and says whether it did. No copy for a format other than JPEG, PNG, GIF and WebP
// by the original's extension, bytes that are not of that format, pixels that would take more
// than 512 MiB, an image small enough already, or any failure. Blocking.
//
// The copy is written to ".<id>.board.jpg.tmp" (a name no lookup of a media id can return),
// flushed and renamed over "<id>.board.jpg", so a half-written copy is never served and no
// write goes through a hard link another case file shares; on failure the temporary is removed
// and nothing else is touched. Nothing is logged.
bool make_board_copy(const std::filesystem::path& dir, const std::filesystem::path& original,
                     std::string_view id, std::uint32_t longest,
                     const BoardCopyOptions& options = {});

// The memory making the board copy of `original` (longer side `longest`) takes at its peak,
// from the original's header; none when it gets no copy (for which make_board_copy would decode
// nothing). Blocking.
std::optional<std::uint64_t> board_copy_cost(const std::filesystem::path& original,
                                             std::uint32_t longest,
                                             const BoardCopyOptions& options = {});

// ".<id>.board.jpg.tmp".
std::string board_copy_temp_name(std::string_view id);

}  // namespace pavlet
