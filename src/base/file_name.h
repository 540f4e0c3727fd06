// Display names made fit to be file and directory names.
#pragma once

#include <string>
#include <string_view>

namespace pavlet {

// `name` made fit to be a file or directory name on any common file system: trimmed, forbidden
// and control characters as "_", at most 64 characters, no trailing dots or spaces, reserved
// device names suffixed with "_"; `fallback` when nothing is left.
std::string sanitize_file_name(std::string_view name, std::string_view fallback);

}  // namespace pavlet
