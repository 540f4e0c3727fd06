// The directories below an office directory, named once for every folder that builds paths in
// them (the rooms' databases, the media store).
#pragma once

#include <string_view>

namespace pavlet {

inline constexpr std::string_view kBoardsDirName = "boards";
inline constexpr std::string_view kIndexDirName = "index";
inline constexpr std::string_view kCrdtDirName = "crdt";
inline constexpr std::string_view kMediaDirName = "media";

// The error text for a folder id that is not 1 to 64 characters of [a-z0-9]: such a text never
// becomes part of a path.
inline constexpr std::string_view kNotAFolderId = "not a folder id";

}  // namespace pavlet
