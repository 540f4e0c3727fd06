// The web root: the directory of web client files the host serves to browsers. The desktop
// window never reads it (its pages are compiled in).
#pragma once

#include <filesystem>
#include <optional>

namespace pavlet {

inline constexpr const char* kWebRootName = "pavlet-web";
// The answer when no candidate exists, relative to the working directory, taken untested.
inline constexpr const char* kLastWebRoot = "../.output/public";

// The first candidate that exists (metadata readable, following links; any kind of file):
// "pavlet-web" in the installed resource directory, beside the executable, in the parent of the
// executable's directory; else "../.output/public". A missing resource directory or executable
// path skips its candidates.
std::filesystem::path resolve_web_root(const std::optional<std::filesystem::path>& resource_dir,
                                       const std::optional<std::filesystem::path>& executable);

// The running executable's path (/proc/self/exe), none when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// The installed application's resource directory: "share/pavlet" of the prefix whose "bin"
// holds `executable`; none for an executable that does not live in a "bin" directory (a build
// tree).
std::optional<std::filesystem::path> installed_resource_dir(
    const std::optional<std::filesystem::path>& executable);

}  // namespace pavlet
