// The names and fixed values of the files that make a directory an office and of the register
// of known offices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pavlet {

inline constexpr std::string_view kManifestFileName = "office.json";
inline constexpr std::string_view kLockFileName = "office.lock";
inline constexpr std::string_view kRegisterFileName = "offices.json";
// A register that does not parse is moved aside under this extension ("offices.json.bad").
inline constexpr std::string_view kMovedAsideExtension = "json.bad";

// "office" of every manifest this program makes; "version" of a new register.
inline constexpr std::uint32_t kManifestFormat = 1;
inline constexpr std::uint32_t kRegisterVersion = 1;

// The name an office gets when nothing of the given one is left, and the default office's.
inline constexpr std::string_view kDefaultOfficeName = "Office";
inline constexpr std::size_t kMaxOfficeNameChars = 80;

}  // namespace pavlet
