// Copying a file to a place the user picked, all or nothing: the bytes go to a hidden temporary
// sibling of the destination, which replaces the destination only once it is complete. A copy
// that breaks off leaves no partial file and keeps the file it was to replace.
#pragma once

#include <filesystem>

#include "src/base/fsx.h"

namespace pavlet {

// Copies `source` (read through one buffer, never whole in memory) over `destination`, whose
// directory must exist. The new file gets mode 0666 before the umask. Blocking. The error is the
// system's, of whichever step failed (opening or reading the source included).
IoStatus copy_file_replacing(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

}  // namespace pavlet
