// Moving media between the host's own disk and the open office without the HTTP server:
// importing a file the user picked into a case file's media or the index's (no size limit, no
// free-space check: the user chose the file on this machine), and saving a board's stored file
// where the user picked. They work on a copy of the running host's context and hold no lock
// while bytes move.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/host/server_state.h"
#include "src/media/media.h"

namespace pavlet {

namespace asio = boost::asio;

inline constexpr std::string_view kInvalidFolderIdMessage = "Invalid folder id";
inline constexpr std::string_view kNotBoardFileMessage = "Not a board's file.";
inline constexpr std::string_view kNoLongerHasFileMessage = "The host no longer has this file.";

// The scope as the log writes it: `Index` or `Folder(SegmentId("<id>"))`.
std::string media_scope_text(const MediaScope& scope);

// The name a picked file is stored under: its last component when that is a plain name,
// "upload" otherwise.
std::string imported_file_name(std::string_view file_path);

// The body of both imports: logged request, the running host's office, the file streamed in.
asio::awaitable<Result<ImportedMedia, std::string>> import_local_media(ServerState& state,
                                                                       MediaScope scope,
                                                                       std::string file_path);
asio::awaitable<Result<ImportedMedia, std::string>> import_media(ServerState& state,
                                                                 std::string folder_id,
                                                                 std::string file_path);
asio::awaitable<Result<ImportedMedia, std::string>> import_index_media(ServerState& state,
                                                                       std::string file_path);
asio::awaitable<Status<std::string>> save_media_copy(ServerState& state, std::string media_path,
                                                     std::string destination);

}  // namespace pavlet
