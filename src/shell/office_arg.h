// The office named on a command line: the process's own at start-up, and a second launch's,
// which the running program receives.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pavlet {

// Scans `args` (the program path first, skipped) from left to right; the first argument that
// matches ends the scan:
//   "--office"         the next argument, whatever it is, is the office (none when there is no
//                      next argument);
//   "--office=<dir>"   the rest is the office, even when empty;
//   "-..."             passed over;
//   anything else      the office when it names an existing directory (following links),
//                      passed over otherwise.
// The first three rules apply only to arguments that are UTF-8; others go to the last rule.
// The office is given exactly as written, never made absolute or normalised, and the first two
// rules do not test it. With `base` not empty, a relative argument is taken relative to `base`
// instead of the working directory (a second launch's own working directory), for the test of
// the last rule and in the answer.
std::optional<std::filesystem::path> scan_office_argument(std::span<const std::string> args,
                                                          const std::filesystem::path& base = {});

}  // namespace pavlet
