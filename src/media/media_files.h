// Finding stored media again and describing it to a browser: which file answers a media id
// (the board copy unless the original is asked for), the content type of a stored name, whether
// a browser may show it in place, and the download name a client offers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/media/media.h"

namespace pavlet {

namespace asio = boost::asio;

// Unless `original`: "<id>.board.jpg" in `dir` when it exists (any kind of entry). Otherwise,
// and always for the original, `find_media_file`. On the blocking pool.
asio::awaitable<std::optional<std::filesystem::path>> resolve_media_file(std::filesystem::path dir,
                                                                         std::string id,
                                                                         bool original);

// "<id>" in `dir` when it exists, else the first entry in listing order named "<id>." followed
// by anything but "board.jpg"; none when there is none or `dir` cannot be listed. On the
// blocking pool.
asio::awaitable<std::optional<std::filesystem::path>> find_media_file(std::filesystem::path dir,
                                                                      std::string id);

// The content type of a media file by its extension (lower-cased first); never empty,
// "application/octet-stream" for anything unknown.
std::string_view mime_for_extension(std::string_view extension);

// Whether a browser may show `content_type` in place: text/csv, text/plain, text/markdown,
// application/pdf, image/* but SVG, video/* (the text before any ";", trimmed; case-sensitive).
bool is_inline_safe(std::string_view content_type);

// The text after the last "/" or "\", without control characters, at most 120 characters,
// trimmed; possibly empty.
std::string clean_download_name(std::string_view name);

// The content type a stored file of `kind` is served as: by its extension, except that text
// under files is always served as plain text.
std::string media_content_type(const std::filesystem::path& stored, MediaKind kind);

// The Content-Disposition of a stored file of `kind` served as `content_type`, with the
// download name the client asked for; none when the answer carries no disposition.
std::optional<std::string> media_content_disposition(MediaKind kind, std::string_view content_type,
                                                     const std::string* name);

}  // namespace pavlet
